# Included by install_consumer.cmake and debian_package.cmake after they have
# built the guide's signals host against the installed library.
#
# check_signals_host(<host> <make-device> <work-dir> [command prefix...]):
# makes a small simulated device with the installed userdb-make-device, runs
# the host against it through the prefix (an emulator, an environment), and
# fails unless the host heard every category complete and the result, each
# in its main thread. Relies on the caller's fail() macro.
function(check_signals_host host make_device work)
    set(prefix ${ARGN})
    set(devices "${work}/signals-devices")
    execute_process(COMMAND ${prefix} "${make_device}" --messages 20 --attachments 3
            --filler-files 5 --filler-bytes 10000 "${devices}/signals-phone"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        fail("installed userdb-make-device failed (${rc}):\n${out}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=USERDB_BACKUP_PASSWORD
            "USERDB_SIMULATED_DEVICES=${devices}" ${prefix} "${host}" signals-phone
            "${work}/signals-out" "${work}/signals-backup"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        fail("signals host failed (${rc}):\n${out}\n${err}")
    endif()
    # The host marks a slot that ran outside its main thread with "(!)".
    string(REPLACE "\r" "" out "${out}")
    string(STRIP "${out}" out)
    string(REPLACE "\n" ";" lines "${out}")
    list(POP_BACK lines last)
    list(SORT lines)
    if(NOT last STREQUAL "result 0"
       OR NOT lines STREQUAL "complete AddressBook;complete Notes;complete SMS")
        fail("the signals host built against the installed package heard:\n${out}\n${err}")
    endif()
endfunction()
