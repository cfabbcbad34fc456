// Writes each fuzz target's seed corpus into a folder: archives made by the install tests' ZIP builder,
// the documents the decoder tests read, and requests as the page sends them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/client/zip_builder.h"

namespace fs = std::filesystem;
using valdren::test::ZipBuilder;

namespace {

fs::path out_root;

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::path dir = out_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

void seeds(const std::string& target, const std::vector<std::string>& documents) {
  for (std::size_t i = 0; i < documents.size(); ++i) seed(target, "seed-" + std::to_string(i), documents[i]);
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

void zip_seeds() {
  seed("zip", "files-and-folder", ZipBuilder().file("Multi Theft Auto.exe", "MZ stand-in").folder("mods/").file("mods/deathmatch/client.dll", std::string(3000, 'x')).bytes());
  seed("zip", "stored", ZipBuilder().file("readme.txt", "stored text", ZIP_CM_STORE).bytes());
  seed("zip", "cp437-name", ZipBuilder().cp437_file("j\x81t\x82k.txt", "cp437").bytes());
  seed("zip", "unix-mode", ZipBuilder().file("bin/run.sh", "#!/bin/sh\n").unix_mode(0755).bytes());
  seed("zip", "climbing-names",
       ZipBuilder().file("../x", "a").file("a/../../x", "b").file("/x", "c").file("\\x", "d").file("C:\\x", "e")
           .file("a/../x", "f").file("sub\\file.dll", "g").folder("dir\\").bytes());
  seed("zip", "encrypted", ZipBuilder().file("ok.txt", "ok").encrypted("secret.txt", "hidden").bytes());
  seed("zip", "bzip2", ZipBuilder().file("packed.txt", std::string(500, 'b'), ZIP_CM_BZIP2).bytes());
  seed("zip", "nul-in-name",
       valdren::test::patch_all(ZipBuilder().file("a_b.txt", "nul").bytes(), "a_b.txt", std::string("a\0b.txt", 7)));
  std::string broken = ZipBuilder().file("one.txt", "one").file("two.txt", "two").bytes();
  broken[valdren::test::local_header(broken, 1) + 26] = '\x7f';  // name length of the second local header
  seed("zip", "broken-local-header", broken);
  std::string bad_crc = ZipBuilder().file("crc.txt", "checked data", ZIP_CM_STORE).bytes();
  bad_crc[bad_crc.find("checked data")] = 'C';
  seed("zip", "bad-crc", bad_crc);
  seed("zip", "empty", ZipBuilder().bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
    return 2;
  }
  out_root = argv[1];
  zip_seeds();
  seeds("entry_name", {"Multi Theft Auto.exe", "mods/deathmatch/client.dll", "dir/", "dir\\", "../x", "a/../../x",
                       "/x", "\\x", "C:\\x", "C:x", "\\\\server\\share\\x", "a/../x", "sub\\file.dll", "./a/./b",
                       "a//b", "CON", "aux.txt", "name. ", "x:stream", std::string("a\0b", 3), ""});
  seeds("manifest", {R"({"version":"1.2.0","url":"http://127.0.0.1:47800/data/client.zip","sha256":")" + kDigest + R"("})",
                     R"({"url":"http://127.0.0.1/c.zip"})", R"({"url":"u","sha256":null,"extra":[1,{"a":2}]})",
                     R"({"url":"u","url":"v"})", "\xEF\xBB\xBF{\"url\":\"u\"}", R"({"url":"u"} x)",
                     R"({"url":"u","version":12})", R"({"url":"\u00e9\ud83d\ude00","version":"1.0.0-beta"})"});
  seeds("checksum_list", {R"({"Multi Theft Auto.exe":")" + kDigest + R"(","mods/deathmatch/client.dll":")" + kDigest + R"("})",
                          "{}", R"({"a":"1","a":"2"})", R"({"a":1})", "[]", "\xEF\xBB\xBF{}",
                          R"({"..\\x":"00","sub/\u0000":"ff"})"});
  {
    const std::string part = "\r\n--B\r\nContent-Type: application/zip\r\nContent-Range: bytes ";
    seeds("byteranges",
          {part + "0-3/100\r\n\r\nabcd" + part + "10-19/100\r\n\r\n0123456789" + part + "95-99/100\r\n\r\nvwxyz\r\n--B--\r\n",
           "--B\r\nContent-Range: bytes 95-99/100\r\n\r\nvwxyz" + part + "0-3/100\r\n\r\nabcd\r\n--B--",
           part + "0-19/100\r\n\r\n" + std::string(20, 'x') + "\r\n--B--\r\n", "\r\n--B--\r\n"});
  }
  seeds("feed", {R"({"version":"1.2.0","notes":"Javitasok","pub_date":"2026-12-01T10:00:00Z","url":"https://u/setup.exe","signature":"c2ln"})",
                 R"({"version":"v1.3.0-beta.1+build.5","platforms":{"windows-x86_64-nsis":{"url":"https://u/a.exe","signature":"c2ln"},"windows-x86_64":{"url":"https://u/b.exe","signature":"c2ln"}}})",
                 R"({"name":"2.0.0","pub_date":"2026-02-29t23:59:60.123456789000+01:30","url":"u","signature":"s"})",
                 R"({"version":"1.0.0","pub_date":"2024-02-29T00:00:00.5-00:00","platforms":null,"url":"u"})",
                 R"({"version":"01.0.0","url":"u","signature":"s"})", R"({"version":"1.0.0","platforms":[]})",
                 R"({"version":null,"name":"1.0.0","notes":null,"url":"u","signature":"s"})"});
  seeds("settings", {"{\n  \"install_path\": \"C:\\\\Valdren\",\n  \"flags\": {\n    \"accepted_tos\": true,\n    \"b\": false\n  },\n  \"last_seen_news_id\": -42\n}",
                     R"({"last_seen_news_id": 3, "flags": {"a": true}, "install_path": "X"})",
                     R"({"install_path": "X", "theme": {"dark": [1, 2]}})", R"({"flags": {"a": true, "a": false}})",
                     R"({"last_seen_news_id": 9223372036854775807})", R"(["X", {"a": true}, 7])",
                     R"({"install_path": "X", "install_path": "Y"})", R"({"flags": {"a": 1}})"});
  const std::string key = "\"key\":\"00112233445566778899aabbccddeeff\"";
  auto request = [&](int id, const std::string& cmd, const std::string& args) {
    return "{" + key + ",\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
  };
  seeds("bridge", {request(1, "has_flag", R"({"name":"accepted_tos","other":1})"),
                   request(2, "set_flag", R"({"name":"accepted_tos","value":null})"),
                   request(3, "save_install_path", R"({"installPath":"C:\\Games\\Valdren"})"),
                   request(4, "load_install_path", "{}"), request(5, "has_unread_news", R"({"latestNewsId":false})"),
                   request(6, "set_last_seen_news_id", R"({"newsId":9223372036854775807})"),
                   request(7, "is_client_installed", R"({"clientDir":42})"), request(8, "default_install_path", "null"),
                   request(9, "check_client_updat", "{}"), request(10, "plugin:window|close", "{}"),
                   request(11, "plugin:event|listen", R"({"event":"client:progress","target":{"kind":"Any"},"handler":3})"),
                   request(12, "plugin:event|unlisten", R"({"event":"client:progress","eventId":1})"),
                   request(13, "plugin:event|emit", R"({"event":"a:b","payload":{"type":"x"}})"),
                   request(14, "plugin:dialog|message", R"({"message":"m","title":"t","kind":"error","okButtonLabel":"OK","buttons":"Ok"})"),
                   request(15, "plugin:dialog|open", R"({"options":{"directory":true,"multiple":false,"title":"t"}})"),
                   request(16, "plugin:opener|open_url", R"({"url":"https://valdren.hu","with":""})"),
                   request(17, "plugin:app|version", "{}"), request(18, "plugin:resources|close", R"({"rid":1})"),
                   request(19, "plugin:nosuch|op", "{}"), request(20, "has_flag", "[1]"),
                   "{\"key\":\"wrong\",\"id\":1,\"cmd\":\"has_flag\"}", "{" + key + ",\"cmd\":\"has_flag\"}",
                   "{" + key + ",\"id\":21,\"cmd\":7}"});
  // The first byte picks what the edits change (the key, either signature, the message; inside the
  // file text or in its base64), the rest are three-byte edits; 0xFF hands the bytes to the parsers.
  seeds("minisign", {std::string("\x00", 1), std::string("\x01\x00\x05\x01", 4), std::string("\x02\x01\x20\x80", 4),
                     std::string("\x03\x00\x00\x01", 4), std::string("\x05\x00\x10\x01", 4),
                     std::string("\x01\x03\x00\x00", 4), std::string("\x0b\x01\x00\x41", 4),
                     "\xFFuntrusted comment: minisign public key 1032547698BADCFE\nRWQQMlR2mLrc/gAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"});
  return 0;
}
