#include "readers/phone_numbers_p.h"

namespace userdb {

QString phoneDigitsKey(const QString &number)
{
    // Nine digits: the significant part of most countries' mobile numbers
    // (France, Madagascar) and the tail of the ten-digit ones (North
    // America, the United Kingdom).
    constexpr int SignificantDigits = 9;
    QString digits;
    for (const QChar c : number) {
        if (c.isDigit())
            digits += QChar(QLatin1Char(char('0' + c.digitValue())));
    }
    return digits.size() > SignificantDigits ? digits.right(SignificantDigits) : digits;
}

} // namespace userdb
