/*
 * Turns a reader's contacts into three exports: a vCard 3.0 file, a CSV table and an HTML page.
 * Each writer builds its whole output in memory, hands it to writeExportFile in one call and
 * returns that call's result. Free text is escaped for its format before it is joined with that
 * format's separators: vCardText for vCards, csvField for CSV cells, htmlText for the page. The
 * page links to the other two files by bare name, so it expects them in the same folder.
 * AddressNames stands apart from the writers and finds names for addresses through a shared
 * ContactMatcher.
 */
#include "export/export_writers_p.h"

#include <algorithm>

#include "readers/contacts_reader.h"

namespace userdb {

namespace {

constexpr int FoldOctets = 75;

// Folds a content line after at most 75 octets, never inside a UTF-8
// sequence: the next line starts with a space.
void appendFolded(QByteArray &out, const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    int lineOctets = 0;
    for (int i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8.at(i));
        // Bytes of the form 10xxxxxx continue a character, so no break may come before them.
        const bool continuation = (byte & 0xc0) == 0x80;
        if (!continuation && lineOctets >= FoldOctets) {
            out += "\r\n ";
            // The leading space counts towards the new line. 200 ASCII characters therefore come
            // out as 75, then 74, then 51 characters of content.
            lineOctets = 1;
        }
        out += char(byte);
        ++lineOctets;
    }
    out += "\r\n";
}

// The TYPE parameter for a label: the standard types where the label is a
// built-in one, else the label itself, quoted, without what a parameter
// value cannot hold.
QString typeParameter(const QString &label, const QString &extra = QString())
{
    // Keys are in lower case, since the label is lowered before the lookup. A value may hold two
    // types, as the comma that joins types is the same one.
    static const QHash<QString, QString> known = {
        {QStringLiteral("mobile"), QStringLiteral("CELL")},
        {QStringLiteral("iphone"), QStringLiteral("CELL")},
        {QStringLiteral("home"), QStringLiteral("HOME")},
        {QStringLiteral("work"), QStringLiteral("WORK")},
        {QStringLiteral("main"), QStringLiteral("PREF")},
        {QStringLiteral("homefax"), QStringLiteral("HOME,FAX")},
        {QStringLiteral("workfax"), QStringLiteral("WORK,FAX")},
        {QStringLiteral("otherfax"), QStringLiteral("FAX")},
        {QStringLiteral("pager"), QStringLiteral("PAGER")},
    };
    QStringList types;
    // The extra type comes first: a phone labelled "Mobile" gives ";TYPE=VOICE,CELL".
    if (!extra.isEmpty())
        types.append(extra);
    const QString key = label.trimmed().toLower();
    if (known.contains(key)) {
        types.append(known.value(key));
    } else if (!key.isEmpty() && key != QLatin1String("other")) {
        // The label keeps its own case here; only the lookup key is lowered. Quotes would end the
        // quoted value early and a line break would end the content line, so both are left out.
        // Commas, colons and semicolons may stay, because the quotes cover them.
        QString clean;
        for (const QChar c : label.trimmed()) {
            if (c != QLatin1Char('"') && c.category() != QChar::Other_Control)
                clean += c;
        }
        if (!clean.isEmpty())
            types.append(QLatin1Char('"') + clean + QLatin1Char('"'));
    }
    // Without any type the parameter is left out altogether, so an address labelled "other" starts
    // with plain "ADR:".
    return types.isEmpty() ? QString() : QLatin1String(";TYPE=") + types.join(QLatin1Char(','));
}

// Joins the components of a structured value such as N or ADR. Each is escaped before the join, so
// only the separating semicolons stay bare: "Doe; Jr" and "Ann" give "Doe\; Jr;Ann". Empty
// components keep their place, because a vCard reader tells them apart by position.
QString structured(const QStringList &components)
{
    QStringList escaped;
    for (const QString &c : components)
        escaped.append(vCardText(c));
    return escaped.join(QLatin1Char(';'));
}

// Puts an address on one line for the CSV and the page, leaving out blank parts so that no stray
// separators appear. Street "Main 1", city "Bonn", no state, postal code "53111" and country
// "Germany" give "Main 1, Bonn 53111, Germany".
QString addressLine(const ContactAddress &a)
{
    QStringList parts;
    const QString cityLine = QStringList {a.city, a.state, a.postalCode}
                                 .filter(QRegExp(QStringLiteral("\\S")))
                                 .join(QLatin1Char(' '));
    for (const QString &p : {a.street, cityLine, a.country}) {
        if (!p.trimmed().isEmpty())
            parts.append(p.trimmed());
    }
    return parts.join(QLatin1String(", "));
}

// For the CSV and the page, where the label is part of the visible text; in a vCard it goes into
// the TYPE parameter instead.
QString labelled(const QString &label, const QString &value)
{
    return label.isEmpty() ? value : label + QLatin1String(": ") + value;
}

} // namespace

// Escapes a text value in a single pass, so the backslashes it adds are not escaped again. Line
// breaks become a backslash and the letter n, which keeps the value on one content line. Other
// control characters, tabs included, are dropped.
QString vCardText(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char(','))
            out += QLatin1String("\\,");
        else if (c == QLatin1Char(';'))
            out += QLatin1String("\\;");
        else if (c == QLatin1Char('\r')) {
            // In a CR LF pair the CR is skipped and the LF writes the break, so the pair gives one
            // break and not two. A CR on its own counts as a break too.
            if (i + 1 < value.size() && value.at(i + 1) == QLatin1Char('\n'))
                continue;
            out += QLatin1String("\\n");
        } else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            continue;
        else
            out += c;
    }
    return out;
}

namespace {

// A phone number as people write it: '+', then digits with spaces, dots,
// dashes and brackets between them. A spreadsheet reads it as a number or
// text, never as a call of anything, so it keeps its '+'.
bool isPlainPhoneNumber(const QString &field)
{
    if (!field.startsWith(QLatin1Char('+')))
        return false;
    int digits = 0;
    for (int i = 1; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            ++digits;
        else if (!QStringLiteral(" .-()").contains(c))
            return false;
    }
    // At least one digit is required. "+49 (30) 12-34" passes, "+1+2" fails at its second plus,
    // and "+" or "+-" alone fails here.
    return digits > 0;
}

// Spreadsheet programs take a cell that begins with one of these for a
// formula (TAB and CR are dropped before the cell is read, so what follows
// counts as the beginning).
bool startsLikeAFormula(const QString &field)
{
    // Only the first character decides: "-5" counts as a formula start, "5-3" does not. The phone
    // number test matters only for fields that begin with a plus, as it refuses all others.
    if (field.isEmpty() || !QStringLiteral("=+-@\t\r").contains(field.at(0)))
        return false;
    return !isPlainPhoneNumber(field);
}

} // namespace

// Makes one CSV cell out of a value. The apostrophe is added before the quoting, so it ends up
// inside the quotes: =SUM(1,2) becomes "'=SUM(1,2)" with its quotes, while +49 30 1234 stays as it
// is.
QString csvField(const QString &value)
{
    QString field = value;
    // This has to come before the formula test, or a leading NUL would hide the character that
    // follows it.
    field.remove(QChar(0));
    if (startsLikeAFormula(field))
        field.prepend(QLatin1Char('\''));
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"'))
        || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'))) {
        // Quotes are doubled before the outer pair is added; the other way round, the outer pair
        // would be doubled as well.
        field.replace(QLatin1Char('"'), QLatin1String("\"\""));
        return QLatin1Char('"') + field + QLatin1Char('"');
    }
    return field;
}

// The matcher is built once and held by a shared pointer to const, so copies of this object share
// it instead of building their own.
AddressNames::AddressNames(const QVector<Contact> &contacts, const QString &region)
    : m_matcher(std::make_shared<const ContactMatcher>(contacts, region))
{ }

// Looks among the remembered names first and asks the matcher only for an address not found there.
// Without a matcher, an unknown address gives an empty name.
QString AddressNames::nameOf(const QString &address) const
{
    const auto known = m_known.constFind(address);
    if (known != m_known.constEnd())
        return *known;
    return m_matcher ? m_matcher->nameOf(address) : QString();
}

// Returns a copy in which the given addresses are already looked up; this object stays unchanged.
// An address without a name is remembered as empty, so it does not reach the matcher again either.
AddressNames AddressNames::knowing(const QSet<QString> &addresses) const
{
    AddressNames names = *this;
    for (const QString &a : addresses)
        names.m_known.insert(a, nameOf(a));
    return names;
}

// Writes one card per contact, in the reader's order. Every line goes through appendFolded, which
// also adds the line end, so no property may be appended to out directly.
bool writeVCards(const ContactsReader &reader, const QString &dir, QString *error)
{
    QByteArray out;
    for (const Contact &c : reader.contacts()) {
        appendFolded(out, QStringLiteral("BEGIN:VCARD"));
        appendFolded(out, QStringLiteral("VERSION:3.0"));
        const QString name = c.displayName();
        appendFolded(out,
                     QLatin1String("FN:")
                         + vCardText(name.isEmpty() ? QStringLiteral("No name") : name));
        // The order is fixed by the format: family name, given name, additional names, prefix,
        // suffix.
        appendFolded(out,
                     QLatin1String("N:")
                         + structured({c.lastName, c.firstName, c.middleName, c.prefix, c.suffix}));
        if (!c.nickname.isEmpty())
            appendFolded(out, QLatin1String("NICKNAME:") + vCardText(c.nickname));
        // A department alone still needs the empty organization before it: "ORG:;Sales".
        if (!c.organization.isEmpty() || !c.department.isEmpty())
            appendFolded(out, QLatin1String("ORG:") + structured({c.organization, c.department}));
        if (!c.jobTitle.isEmpty())
            appendFolded(out, QLatin1String("TITLE:") + vCardText(c.jobTitle));
        for (const ContactValue &v : c.phones)
            appendFolded(out,
                         QLatin1String("TEL") + typeParameter(v.label, QStringLiteral("VOICE"))
                             + QLatin1Char(':') + vCardText(v.value));
        for (const ContactValue &v : c.emails)
            appendFolded(out,
                         QLatin1String("EMAIL") + typeParameter(v.label, QStringLiteral("INTERNET"))
                             + QLatin1Char(':') + vCardText(v.value));
        // The two empty components at the front are the post office box and the extended address,
        // which come before the street in ADR.
        for (const ContactAddress &a : c.addresses)
            appendFolded(out,
                         QLatin1String("ADR") + typeParameter(a.label) + QLatin1Char(':')
                             + structured({QString(), QString(), a.street, a.city, a.state,
                                           a.postalCode, a.country}));
        for (const ContactValue &v : c.urls)
            appendFolded(out,
                         QLatin1String("URL") + typeParameter(v.label) + QLatin1Char(':')
                             + vCardText(v.value));
        if (c.birthday.isValid())
            appendFolded(out, QLatin1String("BDAY:") + c.birthday.toString(Qt::ISODate));
        for (const ContactDate &date : c.dates) {
            // An anniversary has a property of its own and needs no TYPE; other dates carry their
            // label there.
            const bool anniversary =
                date.label.compare(QLatin1String("Anniversary"), Qt::CaseInsensitive) == 0;
            appendFolded(out,
                         (anniversary ? QStringLiteral("X-ANNIVERSARY")
                                      : QLatin1String("X-DATE") + typeParameter(date.label))
                             + QLatin1Char(':') + date.date.toString(Qt::ISODate));
        }
        if (!c.note.isEmpty())
            appendFolded(out, QLatin1String("NOTE:") + vCardText(c.note));
        if (c.modified.isValid())
            appendFolded(out, QLatin1String("REV:") + c.modified.toString(Qt::ISODate));
        if (!c.photo.isEmpty()) {
            const QString type = c.photoMimeType == QLatin1String("image/png")
                ? QStringLiteral("PNG")
                : QStringLiteral("JPEG");
            // The Base64 text needs no escaping, since its alphabet has no comma, semicolon or
            // backslash. It is a single long line until appendFolded breaks it up.
            appendFolded(out,
                         QStringLiteral("PHOTO;ENCODING=b;TYPE=%1:").arg(type)
                             + QString::fromLatin1(c.photo.toBase64()));
        }
        appendFolded(out, QStringLiteral("END:VCARD"));
    }
    return writeExportFile(dir + QLatin1String("/contacts.vcf"), out, error);
}

// Writes one row per contact below a header row. Several phones or addresses share one cell, one
// per line, and the line break between them makes csvField quote that cell.
bool writeContactsCsv(const ContactsReader &reader, const QString &dir, QString *error)
{
    const QStringList header = {QStringLiteral("Name"),
                                QStringLiteral("First name"),
                                QStringLiteral("Middle name"),
                                QStringLiteral("Last name"),
                                QStringLiteral("Organization"),
                                QStringLiteral("Department"),
                                QStringLiteral("Job title"),
                                QStringLiteral("Phones"),
                                QStringLiteral("E-mail addresses"),
                                QStringLiteral("Postal addresses"),
                                QStringLiteral("Web addresses"),
                                QStringLiteral("Birthday"),
                                QStringLiteral("Note"),
                                QStringLiteral("Created"),
                                QStringLiteral("Modified")};
    // A byte-order mark, so that spreadsheets read the file as UTF-8.
    QByteArray out = "\xef\xbb\xbf";
    // The column names skip csvField: none of them holds a comma, a quote or a line break, and
    // none begins like a formula. A new name must keep to that.
    out += header.join(QLatin1Char(',')).toUtf8() + "\r\n";
    for (const Contact &c : reader.contacts()) {
        QStringList phones, emails, addresses, urls;
        for (const ContactValue &v : c.phones)
            phones.append(labelled(v.label, v.value));
        for (const ContactValue &v : c.emails)
            emails.append(labelled(v.label, v.value));
        for (const ContactAddress &a : c.addresses)
            addresses.append(labelled(a.label, addressLine(a)));
        for (const ContactValue &v : c.urls)
            urls.append(labelled(v.label, v.value));
        // The order must match header entry by entry; a column added in one place has to be added
        // at the same position in the other.
        const QStringList row = {
            c.displayName(),
            c.firstName,
            c.middleName,
            c.lastName,
            c.organization,
            c.department,
            c.jobTitle,
            phones.join(QLatin1Char('\n')),
            emails.join(QLatin1Char('\n')),
            addresses.join(QLatin1Char('\n')),
            urls.join(QLatin1Char('\n')),
            c.birthday.isValid() ? c.birthday.toString(Qt::ISODate) : QString(),
            c.note,
            c.created.isValid() ? c.created.toString(Qt::ISODate) : QString(),
            c.modified.isValid() ? c.modified.toString(Qt::ISODate) : QString()};
        QStringList fields;
        for (const QString &f : row)
            fields.append(csvField(f));
        out += fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    return writeExportFile(dir + QLatin1String("/contacts.csv"), out, error);
}

// Writes a table of all contacts sorted by name. It shows fewer fields than the CSV: web
// addresses, notes and dates, for instance, are not on the page.
bool writeContactsPage(const ContactsReader &reader, const QString &dir, QString *error)
{
    // These pointers lead into the list that contacts() gives, so that list must stay alive and
    // unchanged until the page is built.
    QVector<const Contact *> people;
    for (const Contact &c : reader.contacts())
        people.append(&c);
    // Compares by the rules of the user's locale; contacts that compare equal keep the reader's
    // order.
    std::stable_sort(people.begin(), people.end(), [](const Contact *a, const Contact *b) {
        return QString::localeAwareCompare(a->displayName(), b->displayName()) < 0;
    });
    QString html = htmlPageStart(QStringLiteral("Contacts"),
                                 QStringLiteral(".face { width: 3em; height: 3em; object-fit: "
                                                "cover; border-radius: 50%; }\n"));
    html += QStringLiteral(
                "<p class=\"small\"><a href=\"../index.html\">Export</a></p>\n<h1>Contacts</h1>\n"
                "<p class=\"small\">%1 contacts; also as <a href=\"contacts.vcf\">vCard</a> "
                "and <a href=\"contacts.csv\">CSV</a></p>\n<table>\n<tr><th></th><th>Name</th>"
                "<th>Phones</th><th>E-mail</th><th>Address</th></tr>\n")
                .arg(people.size());
    for (const Contact *c : qAsConst(people)) {
        QStringList phones, emails, addresses;
        // Label and value are escaped together, and the <br> tags are put in only afterwards at
        // the join, so they remain tags.
        for (const ContactValue &v : c->phones)
            phones.append(htmlText(labelled(v.label, v.value)));
        for (const ContactValue &v : c->emails)
            emails.append(htmlText(labelled(v.label, v.value)));
        for (const ContactAddress &a : c->addresses)
            addresses.append(htmlText(labelled(a.label, addressLine(a))));
        QString face;
        // The picture goes in as data: only a type the page can name is shown.
        if (!c->photo.isEmpty()
            && (c->photoMimeType == QLatin1String("image/jpeg")
                || c->photoMimeType == QLatin1String("image/png")))
            face = QStringLiteral("<img class=\"face\" alt=\"\" src=\"data:%1;base64,%2\">")
                       .arg(c->photoMimeType, QString::fromLatin1(c->photo.toBase64()));
        QString name = htmlText(c->displayName());
        // Trimming removes the space left over when the job title or the organization is missing.
        const QString work =
            QStringList({c->jobTitle, c->organization}).join(QLatin1Char(' ')).trimmed();
        // Skipped when it would only repeat the name, as for an entry whose display name is its
        // organization.
        if (!work.isEmpty() && work != c->displayName())
            name += QStringLiteral("<br><span class=\"small\">%1</span>").arg(htmlText(work));
        // All five values go into one arg() call, which replaces the markers in a single pass.
        // With chained calls, a "%2" inside a contact's name would be taken for a marker.
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>\n")
                    .arg(face, name, phones.join(QLatin1String("<br>")),
                         emails.join(QLatin1String("<br>")), addresses.join(QLatin1String("<br>")));
    }
    html += QLatin1String("</table>\n");
    html += htmlPageEnd();
    return writeExportFile(dir + QLatin1String("/index.html"), html.toUtf8(), error);
}

} // namespace userdb
