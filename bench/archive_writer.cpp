/*
 * Writes an image held in memory as the single deflated entry of a newly created zip, and returns
 * without writing when the zip cannot be opened.
 */
#include <minizip/zip.h>

#include <cstdint>
#include <string>
#include <vector>

void WriteArchive(const std::string& path, const std::vector<std::uint8_t>& image) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return;
  zip_fileinfo info{};
  zipOpenNewFileInZip64(zip, "SOCQV_bench.bin", &info, nullptr, 0, nullptr, 0, nullptr,
                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0);
  zipWriteInFileInZip(zip, image.data(), static_cast<unsigned>(image.size()));
  zipCloseFileInZip(zip);
  zipClose(zip, nullptr);
}
