#include "image/image_buffer.h"

namespace qv {

void update_segment_count(image_buffer_s& image) {
  image.segment_count = static_cast<int>(image.send_length / kSegmentSize +
                                         (image.send_length % kSegmentSize != 0 ? 1 : 0));
}

}  // namespace qv
