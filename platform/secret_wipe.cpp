#include "platform/secret_wipe_p.h"

namespace userdb {

void wipe(void *data, size_t length)
{
    if (!data)
        return;
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    for (size_t i = 0; i < length; ++i)
        p[i] = 0;
}

void wipe(QByteArray *bytes)
{
    if (!bytes)
        return;
    if (!bytes->isEmpty())
        wipe(bytes->data(), static_cast<size_t>(bytes->size()));
    bytes->clear();
}

void wipe(QString *text)
{
    if (!text)
        return;
    if (!text->isEmpty())
        wipe(text->data(), static_cast<size_t>(text->size()) * sizeof(QChar));
    text->clear();
}

void wipe(std::string *text)
{
    if (!text)
        return;
    if (!text->empty())
        wipe(&(*text)[0], text->size());
    text->clear();
}

} // namespace userdb
