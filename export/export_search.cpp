/*
 * Writes search.html and search.js, a search over the exported messages that runs in the browser.
 * On loading, the script strips accents and case from each message's text and sender once, then
 * scans those copies whenever the box changes, so "elan" finds "Élan". Words match anywhere, even
 * inside longer ones, and may be spread over text and sender; the conversation's title is not
 * searched. Beyond 500 hits it goes on counting but lists no more: 620 hits give "620 messages;
 * the first 500 are shown."
 */
#include "export/export_writers_p.h"

namespace userdb {

namespace {

// The search page's script: it reads the data that messages/search-data.js
// adds (one entry per conversation: its title and, per message, the page,
// the time, the sender and the text) and lists the messages that hold
// every word asked for. Results are built as text nodes, never as markup.
const char SearchScript[] = R"(
(function () {
  'use strict';
  var data = window.searchData || [];
  var form = document.getElementById('form');
  var box = document.getElementById('q');
  var list = document.getElementById('results');
  var status = document.getElementById('status');
  var limit = 500;
  document.getElementById('noscript').hidden = true;
  form.hidden = false;
  function fold(s) {
    return s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }
  var folded = data.map(function (chat) {
    return chat[1].map(function (row) { return fold(row[3] + '\n' + row[2]); });
  });
  function element(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function run() {
    while (list.firstChild) list.removeChild(list.firstChild);
    var words = fold(box.value).split(/\s+/).filter(function (w) { return w.length > 0; });
    if (words.length === 0) { status.textContent = ''; return; }
    var found = 0;
    for (var c = 0; c < data.length; ++c) {
      var rows = data[c][1];
      for (var r = 0; r < rows.length; ++r) {
        var text = folded[c][r];
        if (!words.every(function (w) { return text.indexOf(w) >= 0; })) continue;
        ++found;
        if (found > limit) continue;
        var item = element('li', 'hit');
        var link = element('a', '', data[c][0]);
        link.href = 'messages/' + rows[r][0];
        item.appendChild(link);
        item.appendChild(element('span', 'small', ' \u00b7 ' + rows[r][1] + ' \u00b7 ' + rows[r][2]));
        item.appendChild(element('div', 'note', rows[r][3]));
        list.appendChild(item);
      }
    }
    status.textContent = found === 0 ? 'No message holds ' + words.join(' ') + '.'
      : found > limit ? found + ' messages; the first ' + limit + ' are shown.'
      : found + (found === 1 ? ' message' : ' messages');
  }
  form.addEventListener('submit', function (e) { e.preventDefault(); run(); });
  box.addEventListener('input', run);
  var asked = new URLSearchParams(window.location.search).get('q');
  if (asked) { box.value = asked; run(); }
})();
)";

} // namespace

bool writeSearchPage(const QString &dir, QString *error)
{
    QString html = htmlScriptPageStart(QStringLiteral("Search the messages"));
    // The ids here are those the script looks up, so both have to change together. The form starts
    // hidden and the noscript paragraph visible; the script swaps them when it runs. The script
    // tags stand last and in this order because search.js looks up the elements and reads
    // window.searchData as soon as it loads; run before the data, it would search an empty list.
    html += QStringLiteral(
        "<p class=\"small\"><a href=\"index.html\">Export</a> &middot; <a "
        "href=\"messages/index.html\">Messages</a></p>\n<h1>Search the messages</h1>\n"
        "<p id=\"noscript\">Searching needs this page's script, which the browser did not "
        "run. Every conversation is listed in <a href=\"messages/index.html\">Messages</a>, "
        "and all of them are in messages/messages.csv.</p>\n"
        "<form id=\"form\" hidden><input id=\"q\" type=\"search\" name=\"q\" size=\"40\" "
        "placeholder=\"Words to find\" autofocus> <button type=\"submit\">Find</button></form>\n"
        "<p id=\"status\" class=\"small\"></p>\n<ul id=\"results\"></ul>\n"
        "<script src=\"messages/search-data.js\"></script>\n"
        "<script src=\"search.js\"></script>\n");
    html += htmlPageEnd();
    // trimmed() drops the line breaks just inside the raw string's delimiters. The page is written
    // second, and only if the script was, so a failure there leaves no new page without its
    // script.
    return writeExportFile(dir + QLatin1String("/search.js"), QByteArray(SearchScript).trimmed(),
                           error)
        && writeExportFile(dir + QLatin1String("/search.html"), html.toUtf8(), error);
}

} // namespace userdb
