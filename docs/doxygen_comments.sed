# The headers document their API in plain // comments; Doxygen reads ///.
s#^\([[:space:]]*\)// #\1/// #
s#^\([[:space:]]*\)//$#\1///#
