/*
 * Builds test inputs on disk and in memory: firmware-like images, plain files, zip archives and a
 * temporary folder to keep them in. Both image makers first fill the buffer from a fixed-seed
 * generator and then lay texts over it, so the same arguments give the same bytes on each run. The
 * texts go in last because the filler would otherwise overwrite them. The offsets are not checked
 * against the size, so the caller must pass an image large enough for the last text.
 */
#include "support/image_builder.h"

#include <minizip/zip.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "image/image_scan.h"

namespace qv::test {

Bytes MakeImage(const ImageTexts& texts, std::size_t size) {
  // The highest write is the MMI text at 170000 plus its closing zero, which is why the size must
  // stay well above that.
  Bytes image(size);
  // Bytes that look like firmware: everything but the texts' own patterns.
  std::uint32_t x = 12345;
  for (auto& b : image) {
    // The multiplication wraps modulo 2^32, as unsigned arithmetic does. The first step from 12345
    // gives 0xD3DC167E, and bits 16 to 23 of that make the first byte 0xDC.
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  auto put = [&](std::size_t at, const std::string& s) {
    std::memcpy(image.data() + at, s.data(), s.size());
    // The zero ends the text, since the filler after it could otherwise read as more characters.
    image[at + s.size()] = 0;
  };
  put(kBspOffset, texts.bsp);
  put(150000, std::string(kStackMarker) + texts.stack);
  put(170000, texts.mmi);
  return image;
}

Bytes ModemImage(std::size_t size, const std::string& version, const std::string& nv,
                 const std::string& stamp) {
  Bytes image(size);
  std::uint32_t x = 5;
  for (auto& b : image) {
    x = x * 1664525 + 1013904223;
    b = static_cast<std::uint8_t>(x >> 24);
    // With no space in the filler, the only one directly before a version is the one put at block
    // - 1.
    if (b == ' ') b = '!';  // no stray " QV_"
  }
  // Unlike the helper in MakeImage this adds no zero, so a text runs straight into the filler or
  // the next field.
  auto put = [&](std::size_t at, const std::string& s) { std::copy(s.begin(), s.end(), image.begin() + static_cast<std::ptrdiff_t>(at)); };
  put(28, "Marlune QV New LCD");
  put(32768, stamp);
  image[32768 + stamp.size()] = 0;  // the stamp ends with a zero byte
  const std::size_t block = 40000;
  put(block - 1, " ");
  // The next field starts 15 bytes on and is written later, so a longer version loses its tail.
  // The default has 13 characters and leaves two filler bytes between.
  put(block, version);
  put(block + 15, "SAT_MODEM01");
  put(block + 27, "20240115");
  put(block + 39, nv);
  return image;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) throw std::runtime_error("zipOpen64 " + path);
  for (const auto& [name, data] : entries) {
    zip_fileinfo info{};
    // The last argument asks for zip64 size fields, needed once the length no longer fits the
    // ordinary 32-bit ones.
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION, data.size() >= 0xFFFFFFFFu ? 1 : 0);
    if (!data.empty()) zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the central directory, without which the file is no readable archive.
  zipClose(zip, nullptr);
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/qv-test-XXXXXX";
  // mkdtemp replaces the six X in place, so the name must be a writable string and is kept only
  // after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::test
