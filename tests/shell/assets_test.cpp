// Asset look-up with its fallbacks, unpacking, content types, and the table
// the build embedded.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/mime.hpp"

using namespace veltrane::shell;

namespace {

// Packs small strings with Brotli into in-memory asset entries and checks look-up, unpacking and
// content typing against tables of expected results. Fixture keeps the strings and the packed
// bytes its entries point to, so it must outlive the table built on it. From there a request goes
// through resolve or find to an entry, and decompress turns the entry back into text. The embedded
// table takes the same path, while the MIME cases need no table.
std::string pack(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  // size goes in as the room in out and comes back as the bytes written, so the string can then be
  // cut to the stream.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct Fixture {
  std::vector<std::pair<std::string, std::string>> files;  // the entries point into these
  std::vector<std::string> blobs;
  std::vector<AssetEntry> entries;
  explicit Fixture(std::vector<std::pair<std::string, std::string>> given) : files(std::move(given)) {
    // Without the reserve, a growing blobs would move its strings, and a short string keeps its
    // bytes inside itself, so data pointers already in entries would dangle.
    blobs.reserve(files.size());
    for (auto& [path, content] : files) {
      blobs.push_back(pack(content));
      entries.push_back({path, reinterpret_cast<const uint8_t*>(blobs.back().data()), blobs.back().size(), content.size()});
    }
  }
};

}  // namespace

TEST(AssetTable, ResolvesWithFallbacks) {
  // Sorted by path, as the generator writes them.
  Fixture f({{"/about.html", "about"},
             {"/docs/index.html", "docs"},
             {"/index.html", "root"},
             {"/x.js", "js"}});
  AssetTable table(f.entries);
  struct Case {
    const char* request;
    const char* served;
    // Set where nothing matched and the root page stands in; "/" and "" get the same page as their
    // own, so theirs is false.
    bool fell_back;
  } cases[] = {
      {"/x.js", "/x.js", false},
      {"/about", "/about.html", false},
      {"/docs", "/docs/index.html", false},
      {"/docs/", "/docs/index.html", false},
      {"/", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/missing/deep/path", "/index.html", true},
      {"/x.js/", "/index.html", true},
      {"", "/index.html", false},
  };
  for (auto& c : cases) {
    auto m = table.resolve(c.request);
    ASSERT_NE(m.entry, nullptr) << c.request;
    EXPECT_EQ(m.entry->path, c.served) << c.request;
    EXPECT_EQ(m.fell_back, c.fell_back) << c.request;
  }
  EXPECT_EQ(decompress(*table.find("/docs/index.html")), "docs");
}

TEST(AssetTable, NoIndexAndCorruptStreams) {
  Fixture f(std::vector<std::pair<std::string, std::string>>{{"/a.css", "body{}"}});
  AssetTable table(f.entries);
  EXPECT_EQ(table.resolve("/nothing").entry, nullptr);
  AssetEntry broken = f.entries[0];
  std::string garbage = "not brotli at all";
  broken.data = reinterpret_cast<const uint8_t*>(garbage.data());
  broken.compressed_size = garbage.size();
  EXPECT_FALSE(decompress(broken).has_value());
  AssetEntry wrong_size = f.entries[0];
  // The stream stays intact, but the entry now claims 7 bytes where body{} unpacks to 6, and that
  // mismatch alone must fail.
  wrong_size.size += 1;
  EXPECT_FALSE(decompress(wrong_size).has_value());
}

TEST(AssetTable, EmbeddedTableServesTheAppRecords) {
  const AssetTable& table = embedded_assets();
  ASSERT_GE(table.size(), 3u);
  auto version = table.find("/_app/version.json");
  ASSERT_NE(version, nullptr);
  // An empty optional never equals a string, so a failed unpacking fails here too.
  EXPECT_EQ(decompress(*version), std::string("{\"version\":\"") + VELTRANE_VERSION + "\"}");
  ASSERT_NE(table.find("/_app/env.js"), nullptr);
  auto index = table.resolve("/");
  ASSERT_NE(index.entry, nullptr);
  auto html = decompress(*index.entry);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<"), std::string::npos);
  EXPECT_EQ(mime_type(index.entry->path, *html), "text/html");
}

TEST(Mime, ByExtensionThenContent) {
  struct Case {
    // The rows expect the last dot to count (/x.js.map is JSON), case not to (.JS), and a dot in a
    // folder name or at the very end to give no extension.
    const char* path;
    const char* content;
    const char* type;
  } cases[] = {
      {"/index.html", "", "text/html"},
      {"/_app/immutable/start.JS", "", "text/javascript"},
      {"/a.mjs", "", "text/javascript"},
      {"/s.css", "", "text/css"},
      {"/_app/version.json", "", "application/json"},
      {"/x.js.map", "", "application/json"},
      {"/i.svg", "", "image/svg+xml"},
      {"/i.png", "", "image/png"},
      {"/f.woff2", "", "font/woff2"},
      {"/w.wasm", "", "application/wasm"},
      {"/noext", "<!DOCTYPE html><html>", "text/html"},
      {"/noext", "  <svg xmlns='http://www.w3.org/2000/svg'>", "image/svg+xml"},
      {"/noext", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/noext", "{\"a\":1}", "application/json"},
      {"/noext", "plain words\n", "text/plain"},
      {"/noext", "\x01\x02\x03", "application/octet-stream"},
      {"/dir.d/noext", "hello", "text/plain"},
      {"/trailingdot.", "hello", "text/plain"},
  };
  for (auto& c : cases) EXPECT_EQ(mime_type(c.path, c.content), c.type) << c.path << " / " << c.content;
}
