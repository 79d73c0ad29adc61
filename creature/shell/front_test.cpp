#include "creature/shell/front.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

std::string compress(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()), '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

EmbeddedFile entry(const char* name, bool br, const std::string& data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  return {name, br, p, p + data.size()};
}

TEST(Front, MountsFoldersAndExpandsCompressedFiles) {
  std::string big(300000, 'z');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string packed = compress(big), plain = "<html>", member = "m";
  EmbeddedFile files[] = {entry("front/index.html", false, plain), entry("front/app.js", true, packed),
                          entry("front/member/index.html", false, member), entry("other/x.js", false, plain)};
  auto front = mount_front(files, "front");
  ASSERT_TRUE(front.ok());
  EXPECT_EQ(front->size(), 3u);
  EXPECT_EQ(front->at("index.html"), plain);
  EXPECT_EQ(front->at("app.js"), big);
  auto m = mount_front(files, "front/member");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("index.html"), member);
  EXPECT_FALSE(mount_front(files, "nothing").ok());

  std::string cut = packed.substr(0, packed.size() / 2);
  EmbeddedFile broken[] = {entry("front/app.js", true, cut)};
  auto r = mount_front(broken, "front");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text.starts_with("app.js: BROTLI")) << r.error().text;
}

TEST(Front, PlainFilesStayInTheCarriedBytesAndCopiesShareThem) {
  std::string plain = "<html>", packed = compress("app");
  EmbeddedFile files[] = {entry("front/index.html", false, plain), entry("front/app.js", true, packed)};
  auto front = mount_front(files, "front");
  ASSERT_TRUE(front.ok());
  // Not copied: the program's read-only data is read only when served.
  EXPECT_EQ(front->at("index.html").view().data(), plain.data());
  home::FrontFiles copy = *front;
  EXPECT_EQ(copy.at("app.js").view().data(), front->at("app.js").view().data());
  front->clear();
  EXPECT_EQ(copy.at("app.js"), "app");
  EXPECT_EQ(copy.at("index.html"), plain);
}

TEST(Front, CarriedPageHasItsIndex) {
  auto front = mount_front(embedded_front(), "front");
  ASSERT_TRUE(front.ok()) << front.error().text;
  EXPECT_TRUE(front->count("index.html"));
}

}  // namespace
}  // namespace quorvel::shell
