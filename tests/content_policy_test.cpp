// The page's Content-Security-Policy as both window hosts serve it: the directives a slipped-in
// script meets, the API origin it names, and addresses that must not be able to widen it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "host/shell/content_policy.h"
#include "valdren/build_config.h"

namespace valdren::shell {
namespace {

// "name src src; name src" as name -> "src src".
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::stringstream in(policy);
  std::string part;
  while (std::getline(in, part, ';')) {
    auto start = part.find_first_not_of(' ');
    // A part of nothing but spaces, such as the one after a closing "; ", names no directive and
    // is skipped.
    if (start == std::string::npos) continue;
    part = part.substr(start);
    auto space = part.find(' ');
    // With no space in the part, `space` is npos and substr takes the whole part, so a directive
    // without sources is kept under its name with an empty value.
    std::string name = part.substr(0, space);
    // Browsers honour the first of two directives with the same name, while the assignment below
    // would keep the last, so a repeat has to fail here.
    EXPECT_FALSE(out.contains(name)) << name << " twice in " << policy;
    out[name] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

TEST(ContentPolicy, HoldsThePageToItsOwnScriptAndTheApi) {
  auto policy = content_policy("http://127.0.0.1:47800");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->find('\n'), std::string::npos);
  EXPECT_EQ(policy->find('#'), std::string::npos) << "no comment of the policy file leaks into the header";
  auto d = directives(*policy);
  // A directive missing from the policy reads as an empty string through operator[], so it fails
  // its comparison like a wrong value.
  EXPECT_EQ(d["default-src"], "'none'");
  EXPECT_EQ(d["script-src"], "'self'") << "no inline script, no eval, nothing from elsewhere";
  EXPECT_EQ(d["style-src"], "'self' 'unsafe-inline'");
  EXPECT_EQ(d["img-src"], "'self' data: https: http://127.0.0.1:47800");
  EXPECT_EQ(d["font-src"], "'self'");
  EXPECT_EQ(d["connect-src"], "'self' http://127.0.0.1:47800");
  // base-uri, form-action and frame-ancestors do not fall back to default-src, so 'none' has to be
  // spelled out for them.
  for (const char* none : {"object-src", "frame-src", "child-src", "worker-src", "base-uri", "form-action",
                           "frame-ancestors"})
    EXPECT_EQ(d[none], "'none'") << none;
}

TEST(ContentPolicy, NamesTheApiByItsOriginAlone) {
  struct Case {
    const char* base;
    const char* origin;
  };
  // The 8443 case covers the rest: scheme and host come out in lower case, the port stays, and
  // path, query and fragment go.
  const Case cases[] = {
      {"https://api.valdren.hu", "https://api.valdren.hu"},
      {"https://api.valdren.hu/", "https://api.valdren.hu"},
      // A source with a path would admit only that one path, not the API's routes under it.
      {"https://community.example/api/v2", "https://community.example"},
      {"HTTPS://API.Valdren.HU:8443/x?y#z", "https://api.valdren.hu:8443"},
      {"http://localhost:5173", "http://localhost:5173"},
  };
  for (const auto& c : cases) {
    auto origin = policy_origin(c.base);
    ASSERT_TRUE(origin) << c.base << ": " << origin.error();
    EXPECT_EQ(*origin, c.origin) << c.base;
    auto d = directives(content_policy(c.base).value());
    EXPECT_EQ(d["connect-src"], "'self' " + std::string(c.origin)) << c.base;
  }
}

TEST(ContentPolicy, RefusesAddressesThatWouldWidenIt) {
  for (const char* base : {
           "",
           "api.valdren.hu",
           "ftp://api.valdren.hu",
           "javascript:alert(1)",
           "https://",
           "https://*",
           "https://user:pw@api.valdren.hu",
           "https://api.valdren.hu; script-src *",
           "https://api.valdren.hu 'unsafe-eval'",
           "https://api.valdren.hu/x;script-src *",
           "https://api.valdren.hu/x 'unsafe-inline'",
           "https://api.valdren.hu/\nscript-src *",
           "https://api.valdren.hu:",
           "https://api.valdren.hu:80a",
           "https://api.valdren.hu:123456",
           "https://api.valdren.hu,https://evil.example",
       }) {
    EXPECT_FALSE(policy_origin(base)) << base;
    EXPECT_FALSE(content_policy(base)) << base;
  }
}

// The expected text is built from the configured address, so the test follows that address when it
// changes, and fails if it is one the policy refuses.
TEST(ContentPolicy, TheServedPolicyNamesTheBuiltInApi) {
  auto expected = content_policy(config::api_base);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(served_content_policy(), *expected);
}

}  // namespace
}  // namespace valdren::shell
