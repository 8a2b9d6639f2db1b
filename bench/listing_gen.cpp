// Writes a TAV archive and a tar file holding the same names, sizes and modes,
// for the listing benchmark: listing_gen COUNT OUT.tav OUT.tar [hostile]
//
// With "hostile", the last index entry's content is the first entry's byte, so
// that enumeration meets one content collision, at that entry.
//
// Names are "dNNN/fNNNNNNN.txt" (a thousand folders); one entry in three has
// 1 to 100 bytes of content, the others are empty. The TAV archive is written
// the way creation lays it out: header, one product information block,
// contents back to back, index.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string entry_name(uint32_t i) {
  char name[32];
  snprintf(name, sizeof name, "d%03u/f%07u.txt", i % 1000, i);
  return name;
}

uint32_t entry_size(uint32_t i) { return i % 3 == 0 ? 1 + i % 100 : 0; }

char content_byte(uint32_t i, uint32_t k) { return static_cast<char>('a' + (i + k) % 26); }

bool write_all(FILE* out, const std::string& bytes) {
  return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

bool write_tav(const char* path, uint32_t count, bool hostile) {
  std::string data = "TAV1";
  put_be32(data, 0);  // index offset, set below
  data.append(8, '\0');  // archive size, set below
  put_be32(data, 0);  // signature count
  put_be32(data, 1);  // additional-block count
  put_be32(data, 104);
  put_be32(data, 1);
  std::string info = std::string("bench") + '\0' + "1.0" + '\0';
  info.resize(96, '\0');
  data += info;
  std::string index;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = entry_size(i);
    bool colliding = hostile && i + 1 == count;
    put_be32(index, colliding ? 128 : static_cast<uint32_t>(data.size()));
    put_be32(index, colliding ? 1 : size);
    put_be32(index, 0644);
    index += entry_name(i);
    index.push_back('\0');
    for (uint32_t k = 0; k < size; ++k) data.push_back(content_byte(i, k));
  }
  uint32_t index_offset = static_cast<uint32_t>(data.size());
  put_be32(data, static_cast<uint32_t>(index.size()));
  data += index;
  std::string field;
  put_be32(field, index_offset);
  data.replace(4, 4, field);
  uint64_t total = data.size();
  for (int k = 0; k < 8; ++k) data[8 + k] = static_cast<char>(total >> (56 - 8 * k));
  FILE* out = fopen(path, "wb");
  if (out == nullptr) return false;
  bool ok = write_all(out, data);
  return fclose(out) == 0 && ok;
}

// A ustar header block for a regular file.
std::string tar_header(const std::string& name, uint32_t size) {
  std::string block(512, '\0');
  memcpy(&block[0], name.data(), name.size());
  snprintf(&block[100], 8, "%07o", 0644u);
  snprintf(&block[108], 8, "%07o", 0u);
  snprintf(&block[116], 8, "%07o", 0u);
  snprintf(&block[124], 12, "%011o", size);
  snprintf(&block[136], 12, "%011o", 1700000000u);
  memset(&block[148], ' ', 8);
  block[156] = '0';
  memcpy(&block[257], "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  snprintf(&block[148], 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

bool write_tar(const char* path, uint32_t count) {
  FILE* out = fopen(path, "wb");
  if (out == nullptr) return false;
  bool ok = true;
  std::string chunk;
  for (uint32_t i = 0; i < count && ok; ++i) {
    uint32_t size = entry_size(i);
    chunk += tar_header(entry_name(i), size);
    for (uint32_t k = 0; k < size; ++k) chunk.push_back(content_byte(i, k));
    chunk.resize((chunk.size() + 511) / 512 * 512, '\0');
    if (chunk.size() > (1u << 22)) {
      ok = write_all(out, chunk);
      chunk.clear();
    }
  }
  chunk.append(1024, '\0');  // end-of-archive marker
  ok = ok && write_all(out, chunk);
  return fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool hostile = argc == 5 && strcmp(argv[4], "hostile") == 0;
  if (argc != 4 && !hostile) {
    fprintf(stderr, "usage: listing_gen COUNT OUT.tav OUT.tar [hostile]\n");
    return 2;
  }
  uint32_t count = static_cast<uint32_t>(strtoul(argv[1], nullptr, 10));
  if (!write_tav(argv[2], count, hostile) || !write_tar(argv[3], count)) {
    perror("listing_gen");
    return 1;
  }
  return 0;
}
