/*
 * Turns version text into a SemVer and converts images between PNG bytes, the shell's packed RGBA
 * Image and GdkPixbuf. SemVer::parse cuts off the build part after '+', then the pre-release part
 * after '-', checks each with valid_identifiers, and then reads major.minor.patch. decode_png and
 * pixbuf_from_image each go one way between Image's 8-bit RGBA rows and a GdkPixbuf.
 */
#include "mg/shell/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>

#include "g_handle.hpp"
#include "pixbuf.hpp"

namespace mg::shell {

namespace {

// Splits on '.' and requires every part to be non-empty ASCII letters, digits or '-'. With
// numeric_rules, an all-digit part may not start with '0': "rc.1" passes and "rc.01" fails.
bool valid_identifiers(std::string_view text, bool numeric_rules) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      if (!g_ascii_isalnum(c) && c != '-') return false;
      if (!g_ascii_isdigit(c)) digits = false;
    }
    if (numeric_rules && digits && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error::format("invalid version {:?}: {}", std::string(text), why);
  };
  SemVer v;
  std::string_view core = text;
  // '+' is split off first, so in "1.0.0+a-b" the '-' stays in the build part and is not read as a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return fail("bad build part");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return fail("bad pre-release part");
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || num.empty()) return fail("expected x.y.z");
    if (num.size() > 1 && num[0] == '0') return fail("leading zero");
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *fields[i]);
    if (ec != std::errc() || end != num.data() + num.size()) return fail("not a number");
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

std::optional<Image> decode_png(const std::uint8_t* data, std::size_t size) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader.get(), data, size, nullptr);
  // The loader is closed even when writing failed; the result is ok only if both steps succeeded.
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  // The loader's own: valid while the loader is.
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  std::optional<Image> out;
  // Only 8-bit RGB pixbufs are converted; any other format gives nothing.
  if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8 &&
      gdk_pixbuf_get_colorspace(pix) == GDK_COLORSPACE_RGB) {
    Image img;
    img.width = gdk_pixbuf_get_width(pix);
    img.height = gdk_pixbuf_get_height(pix);
    int channels = gdk_pixbuf_get_n_channels(pix);
    int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // Rows are stepped by rowstride, which can include padding, and not by width times
        // channels.
        const guchar* s = px + y * stride + x * channels;
        std::uint8_t* d = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
        // Three-channel pixels get full alpha (255).
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = channels == 4 ? s[3] : 255;
      }
    }
    out = std::move(img);
  }
  return out;
}

GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image) {
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4));
}

}  // namespace mg::shell
