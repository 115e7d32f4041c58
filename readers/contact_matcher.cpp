#include "readers/contacts_reader.h"

#include "readers/phone_numbers_p.h"

#include <QtCore/QHash>

namespace userdb {

namespace {

// Whether the contact has a name of its own, not just an address that
// displayName() would fall back to.
bool hasName(const Contact &c)
{
    for (const QString *p : {&c.prefix, &c.firstName, &c.middleName, &c.lastName, &c.suffix,
                             &c.nickname, &c.organization}) {
        if (!p->trimmed().isEmpty())
            return true;
    }
    return false;
}

QString guessRegion(const QVector<Contact> &contacts)
{
    QHash<QString, int> counts;
    QString best;
    for (const Contact &c : contacts) {
        for (const ContactValue &v : c.phones) {
            const QString region = regionOfPhoneNumber(v.value);
            if (region.isEmpty())
                continue;
            const int n = ++counts[region];
            if (n > counts.value(best) || (n == counts.value(best) && region < best))
                best = region;
        }
    }
    return best;
}

bool writtenInternationally(const QString &number)
{
    const QString trimmed = number.trimmed();
    return trimmed.startsWith(QLatin1Char('+')) || trimmed.startsWith(QLatin1String("00"));
}

} // namespace

class ContactMatcherPrivate
{
public:
    struct DigitsEntry
    {
        int contact;
        QString international; // empty when the number had no such form
    };

    void add(int index, const Contact &c);
    // The international form that may overrule a match by digits: a guessed
    // region can misread a national number, so only a given region or
    // international writing counts.
    QString decisive(const QString &number, const QString &international) const
    {
        return regionGiven || writtenInternationally(number) ? international : QString();
    }

    QString region;
    bool regionGiven = false;
    QVector<QString> names; // by contact index; empty for the nameless
    QHash<QString, int> byEmail;
    QHash<QString, int> byInternational;
    QHash<QString, QVector<DigitsEntry>> byDigits;
};

void ContactMatcherPrivate::add(int index, const Contact &c)
{
    for (const ContactValue &v : c.emails) {
        const QString key = v.value.trimmed().toLower();
        if (!key.isEmpty() && !byEmail.contains(key))
            byEmail.insert(key, index);
    }
    for (const ContactValue &v : c.phones) {
        // Some address books keep e-mail addresses among the numbers.
        if (v.value.contains(QLatin1Char('@'))) {
            const QString key = v.value.trimmed().toLower();
            if (!byEmail.contains(key))
                byEmail.insert(key, index);
            continue;
        }
        const QString international = internationalPhoneNumber(v.value, region);
        if (!international.isEmpty() && !byInternational.contains(international))
            byInternational.insert(international, index);
        const QString digits = phoneDigitsKey(v.value);
        if (!digits.isEmpty())
            byDigits[digits].append({index, decisive(v.value, international)});
    }
}

ContactMatcher::ContactMatcher(const QVector<Contact> &contacts, const QString &region)
    : d(std::make_unique<ContactMatcherPrivate>())
{
    d->region = region.trimmed().toUpper();
    d->regionGiven = !d->region.isEmpty();
    if (d->region.isEmpty())
        d->region = guessRegion(contacts);
    d->names.reserve(contacts.size());
    for (const Contact &c : contacts)
        d->names.append(hasName(c) ? c.displayName() : QString());
    // Named contacts first, so that a nameless duplicate never takes an
    // address from one with a name.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < contacts.size(); ++i) {
            if (d->names.at(i).isEmpty() == (pass == 1))
                d->add(i, contacts.at(i));
        }
    }
}

ContactMatcher::~ContactMatcher() = default;

QString ContactMatcher::region() const
{
    return d->region;
}

int ContactMatcher::indexOf(const QString &address) const
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return -1;
    if (trimmed.contains(QLatin1Char('@')))
        return d->byEmail.value(trimmed.toLower(), -1);
    const QString international = internationalPhoneNumber(trimmed, d->region);
    if (!international.isEmpty()) {
        const auto found = d->byInternational.constFind(international);
        if (found != d->byInternational.constEnd())
            return *found;
    }
    // Digits decide only where the two sides have no international forms
    // that disagree: "+33 6 12 34 56 78" is not "+261 6 12 34 56 78".
    const QString digits = phoneDigitsKey(trimmed);
    if (digits.isEmpty())
        return -1;
    const QString mine = d->decisive(trimmed, international);
    for (const ContactMatcherPrivate::DigitsEntry &e : d->byDigits.value(digits)) {
        if (mine.isEmpty() || e.international.isEmpty() || e.international == mine)
            return e.contact;
    }
    return -1;
}

QString ContactMatcher::nameOf(const QString &address) const
{
    const int index = indexOf(address);
    return index < 0 ? QString() : d->names.at(index);
}

bool ContactMatcher::understandsNationalNumbers()
{
    return phoneNumbersUnderstood();
}

} // namespace userdb
