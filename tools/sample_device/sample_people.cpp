/*
 * Builds invented contacts and message texts from fixed tables. samplePerson() opens its own
 * random stream from the writer for the given index, while samplePhrase() draws from the generator
 * its caller passes in and so moves that one on. Name and phone style come from the draws; the
 * business flag, the phone digits and the number in the mail address come from the index alone.
 * Table lengths and the order of draws both shape the result, so changing either can change the
 * people a seed gives.
 */
#include "tools/sample_device/sample_device_p.h"

#include <QtCore/QStringList>

namespace userdb {

namespace {

enum Purpose : quint64 { PersonStream = 0x50 };

const char *const FirstNames[] = {
    "Anna",   "Ben",     "Chloé",  "David",  "Emma",   "Felix",  "Grace",  "Hannah",
    "Ivan",   "Julia",   "Karim",  "Laura",  "Mateo",  "Nina",   "Oliver", "Priya",
    "Quinn",  "Rosa",    "Samuel", "Tomás",  "Ursula", "Viktor", "Wen",    "Xavier",
    "Yara",   "Zoë",     "Amir",   "Bianca", "Chen",   "Dmitri", "Elif",   "Fatima",
    "Gustav", "Hiroshi", "Ingrid", "Jamal",  "Keiko",  "Lars",   "Marta",  "Noah"};
const char *const LastNames[] = {
    "Anders",  "Brennan", "Castillo", "Dubois",   "Eriksen",   "Fischer", "García",
    "Hansen",  "Ibrahim", "Jensen",   "Kowalski", "Larsen",    "Müller",  "Nakamura",
    "O'Brien", "Petrov",  "Quintero", "Rossi",    "Schmidt",   "Tanaka",  "Umarov",
    "Valdez",  "Wagner",  "Xu",       "Yilmaz",   "Zimmermann"};
const char *const Companies[] = {"Northwind Dental",   "City Plumbing",    "Blue Harbor Cafe",
                                 "Greenleaf Pharmacy", "Riverside Garage", "Summit Insurance",
                                 "Maple Street Vet",   "Orbit Taxi"};
const char *const Phrases[] = {"On my way",
                               "Running 10 minutes late, sorry!",
                               "Did you see the game last night?",
                               "Can you pick up milk on the way home?",
                               "Happy birthday! 🎉",
                               "Meeting moved to 3pm",
                               "Thanks, that was really helpful",
                               "Where are you parked?",
                               "Call me when you get this",
                               "Sounds good 👍",
                               "Dinner at ours on Saturday?",
                               "The package arrived today",
                               "I left the keys under the mat",
                               "Are we still on for tomorrow?",
                               "Ok",
                               "Haha yes",
                               "Can't talk now, in a meeting",
                               "Flight lands at 18:40, terminal 2",
                               "Your appointment is confirmed for Monday 9:30",
                               "Don't forget the tickets!",
                               "Love you, see you soon ❤️",
                               "Who's bringing the salad?",
                               "Just landed",
                               "Good night",
                               "Here is the address: 12 Harbour Road",
                               "Let me check and get back to you"};

// Takes the array by reference so that N is deduced. A plain pointer does not compile here, which
// keeps each bound equal to its table's length.
template<typename T, size_t N>
constexpr quint64 countOf(T (&)[N])
{
    return N;
}

} // namespace

// index must not be negative: the remainder below would then pull the line number under four
// digits.
SamplePerson samplePerson(const SampleWriter &writer, int index)
{
    SeededRandom random = writer.stream(PersonStream, quint64(index));
    SamplePerson person;
    // Both names are drawn for a business too and cleared later, so the draws up to here do not
    // depend on the kind of contact.
    person.first = QString::fromUtf8(FirstNames[random.bounded(countOf(FirstNames))]);
    person.last = QString::fromUtf8(LastNames[random.bounded(countOf(LastNames))]);
    // Every twelfth contact is a business with no person's name.
    person.isOrganization = index % 12 == 11;
    if (person.isOrganization) {
        person.organization = QString::fromUtf8(Companies[random.bounded(countOf(Companies))]);
        person.first.clear();
        person.last.clear();
    }
    // Numbers in the fictional 555-01xx style ranges, unique per index, in
    // the formats people type them in.
    const QString line = QString::number(1000 + index % 9000);
    // Division and remainder run left to right, so the area steps up once the 9000 lines from 1000
    // to 9999 are used. Index 0 gives 200 and 1000, index 9001 gives 201 and 1001; pairs repeat
    // after 7,200,000 indexes.
    const QString area = QString::number(200 + index / 9000 % 800);
    person.phoneE164 = QLatin1String("+1") + area + QLatin1String("555") + line;
    // Index 0 can show as (200) 555-1000, +1 200 555 1000, 2005551000 or +12005551000, while
    // phoneE164 stays the same.
    switch (random.bounded(4)) {
    case 0:
        person.phone = QLatin1Char('(') + area + QLatin1String(") 555-") + line;
        break;
    case 1:
        person.phone = QLatin1String("+1 ") + area + QLatin1String(" 555 ") + line;
        break;
    case 2:
        person.phone = area + QLatin1String("555") + line;
        break;
    default:
        person.phone = person.phoneE164;
        break;
    }
    // The index keeps addresses apart when the same names are drawn twice.
    const QString local = person.isOrganization
        ? QStringLiteral("info%1").arg(index)
        : QStringLiteral("%1.%2%3").arg(person.first, person.last).arg(index);
    // Mail addresses in plain ASCII: accents are dropped, as people do.
    QString ascii;
    // KD form splits é into e and a combining mark, and the mark fails the 0x80 test. Chloé
    // O'Brien at index 3 becomes chloe.obrien3.
    for (const QChar c : local.normalized(QString::NormalizationForm_KD)) {
        if (c.unicode() < 0x80 && c != QLatin1Char('\''))
            ascii.append(c.toLower());
    }
    person.email = ascii + QLatin1String("@example.com");
    return person;
}

// Nothing remembers earlier picks, so phrases can repeat.
QString samplePhrase(SeededRandom &random)
{
    return QString::fromUtf8(Phrases[random.bounded(countOf(Phrases))]);
}

} // namespace userdb
