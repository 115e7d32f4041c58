#ifndef USERDB_SAMPLE_MEDIA_P_H
#define USERDB_SAMPLE_MEDIA_P_H

#include "platform/simulated/seeded_random_p.h"

#include <QtCore/QByteArray>

namespace userdb {

// Real, small picture files for sample devices: contact photos and message
// attachments that image readers open.
namespace SampleMedia {

// A colour gradient as an RGB PNG, different for every random stream.
QByteArray png(int width, int height, SeededRandom &random);
// A 16 x 16 baseline JPEG; with extraBytes > 0 a comment segment of random
// bytes makes it that much larger (still a valid JPEG, up to 64 KiB more).
QByteArray jpeg(int extraBytes, SeededRandom &random);
// A 64 x 64 HEVC-coded HEIC picture that libheif decodes; with extraBytes > 0
// a "free" box of random bytes makes it that much larger.
QByteArray heic(int extraBytes, SeededRandom &random);

} // namespace SampleMedia

} // namespace userdb

#endif // USERDB_SAMPLE_MEDIA_P_H
