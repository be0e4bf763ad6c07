// Build-time packer of the front-end folder: stores each file as one brotli
// stream with a 22-bit window and writes the C++ source of the asset table,
// plus the default window icon decoded from the favicon's 32x32 image.
//
//   pack_assets OUT.cpp FILE...     writes the table source
//   pack_assets --stream FILE OUT   writes one file's stored stream (for tests)

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kWindowBits = 22;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "pack_assets: %s\n", text.c_str());
  std::exit(1);
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path.string());
}

bool is_image(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext == ".png" || ext == ".ico";
}

// Bits go out least significant first (RFC 7932, section 2).
struct BitWriter {
  Bytes out;
  int used = 8;  // bits used in the last byte

  void put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used == 8) {
        out.push_back(0);
        used = 0;
      }
      out.back() |= static_cast<uint8_t>(((value >> i) & 1u) << used);
      ++used;
    }
  }
  void align() { used = 8; }
};

// One uncompressed meta-block holding the file, then an empty last one.
Bytes store_uncompressed(const Bytes& data) {
  BitWriter w;
  w.put(1, 1);  // WBITS = 17 + 5
  w.put(kWindowBits - 17, 3);
  if (!data.empty()) {
    uint32_t len_minus_one = static_cast<uint32_t>(data.size() - 1);
    if (data.size() > (size_t{1} << 24)) die("image larger than 16 MiB");
    // The fewest nibbles that hold MLEN-1 (more, with a zero top nibble, is invalid).
    int nibbles = len_minus_one < (1u << 16) ? 4 : len_minus_one < (1u << 20) ? 5 : 6;
    w.put(0, 1);  // ISLAST
    w.put(static_cast<uint32_t>(nibbles - 4), 2);
    w.put(len_minus_one, nibbles * 4);
    w.put(1, 1);  // ISUNCOMPRESSED
    w.align();
    w.out.insert(w.out.end(), data.begin(), data.end());
    w.align();
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  return std::move(w.out);
}

Bytes compress_text(const Bytes& data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kWindowBits, BROTLI_MODE_TEXT, data.size(), data.data(),
                             &out_size, out.data()))
    die("brotli compression failed");
  out.resize(out_size);
  return out;
}

Bytes stored_stream(const fs::path& path) {
  Bytes data = read_file(path);
  // The encoder writes an empty input with its own 16-bit window header.
  return is_image(path) || data.empty() ? store_uncompressed(data) : compress_text(data);
}

uint32_t le(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// The 32x32 image of an ICO file as 4096 bytes of RGBA, rows top to bottom.
Bytes icon_rgba_32(const fs::path& ico_path) {
  Bytes ico = read_file(ico_path);
  if (ico.size() < 6 || le(ico, 2, 2) != 1) die("not an icon file: " + ico_path.string());
  size_t count = le(ico, 4, 2);
  std::optional<std::pair<size_t, size_t>> found;  // offset, size
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    size_t e = 6 + 16 * i;
    if (ico[e] == 32 && ico[e + 1] == 32) {
      found = std::pair<size_t, size_t>(le(ico, e + 12, 4), le(ico, e + 8, 4));
      break;
    }
  }
  if (!found || found->first + found->second > ico.size()) die("no 32x32 image in " + ico_path.string());

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, ico.data() + found->first, found->second, &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) die(std::string("cannot decode the 32x32 icon: ") + (error ? error->message : "unknown"));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (gdk_pixbuf_get_width(rgba) != 32 || gdk_pixbuf_get_height(rgba) != 32 ||
      gdk_pixbuf_get_bits_per_sample(rgba) != 8)
    die("the 32x32 icon is not 8-bit 32x32");
  Bytes pixels;
  const guint8* base = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int y = 0; y < 32; ++y) pixels.insert(pixels.end(), base + y * stride, base + y * stride + 32 * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return pixels;
}

void append_array(std::ostringstream& src, const std::string& name, const Bytes& bytes) {
  src << "alignas(16) constexpr uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) src << "\n";
    src << static_cast<unsigned>(bytes[i]) << ",";
  }
  // A zero-length array is not valid C++; the span below keeps the true size.
  if (bytes.empty()) src << "0";
  src << "\n};\n";
}

std::string table_source(const std::vector<fs::path>& files) {
  std::ostringstream src;
  src << "// Generated by pack_assets from the front-end folder; do not edit.\n"
         "#include \"context/assets.h\"\n\nnamespace larkspur {\nnamespace {\n\n";
  std::optional<size_t> favicon;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < files.size(); ++i) {
    Bytes stored = stored_stream(files[i]);
    sizes.push_back(stored.size());
    append_array(src, "kStored" + std::to_string(i), stored);
    if (files[i].filename() == "favicon.ico") favicon = i;
  }
  if (favicon) append_array(src, "kIconRgba", icon_rgba_32(files[*favicon]));

  src << "\nconstexpr AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    src << "  {\"/" << files[i].filename().string() << "\", {kStored" << i << ", " << sizes[i] << "}},\n";
  if (files.empty()) src << "  {\"\", {}},\n";
  src << "};\n\n}  // namespace\n\n"
      << "AssetTable embedded_assets() { return {std::span<const AssetEntry>(kEntries, " << files.size()
      << ")}; }\n\n"
      << "std::span<const uint8_t> embedded_window_icon_rgba() { return "
      << (favicon ? "{kIconRgba, 4096}" : "{}") << "; }\n\n}  // namespace larkspur\n";
  return src.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--stream") == 0) {
    Bytes stored = stored_stream(argv[2]);
    write_file(argv[3], std::string(stored.begin(), stored.end()));
    return 0;
  }
  if (argc < 2) die("usage: pack_assets OUT.cpp FILE... | pack_assets --stream FILE OUT");
  std::vector<fs::path> files(argv + 2, argv + argc);
  for (const fs::path& f : files) {
    // Names go into C++ string literals as they are.
    for (char c : f.filename().string())
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) die("unusual file name: " + f.string());
  }
  std::string source = table_source(files);
  write_file(argv[1], source);
  return 0;
}
