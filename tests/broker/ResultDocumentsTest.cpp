// The PX_INFO stamp of forwarded calls: made once and handed out, but always the text the
// document builder and the codec would make at that moment.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/ResultDocuments.h"
#include "codec/PayloadCodec.h"

namespace px {
namespace {

PxInfoSource Source(const std::string& name) {
  PxInfoSource s;
  s.InstanceGuid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  s.PlexaName = name;
  s.DatabaseVersion = "3";
  s.ConnectTimeout = 1000;
  s.ReceiveTimeout = 2000;
  s.SendTimeout = 3000;
  return s;
}

// A stamp (made by stamped) next to the document made now, encoded the usual way; retried
// when the clock's second turned between the two (the document tells the time to the second).
void ExpectTheDocumentOfNow(const std::function<std::string()>& stamped_now,
                            const PxInfoSource& src, TCompression c) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string stamped = stamped_now();
    const std::string expected = EncodePayload(ToUtf8Payload(MakePXInfo(src)), c);
    if (DecodePayload(stamped, c) != MakePXInfo(src)) continue;  // the second turned
    EXPECT_EQ(stamped, expected);
    return;
  }
  ADD_FAILURE() << "the stamp never matched the document of its second";
}

// The shared stamp of a server whose description changes only in its compression.
void ExpectSharedIsTheDocumentOfNow(PxInfoStamp& stamp, const PxInfoSource& src, TCompression c) {
  ExpectTheDocumentOfNow([&] { return *stamp.Shared(c, src.Compression, [&] { return src; }); },
                         src, c);
}

// Every description (a server's, for the life of its stamp) and every compression.
TEST(PxInfoStamp, IsTheEncodedDocumentForEveryCompressionAndSource) {
  for (const std::string name : {"Plexa", "Сервер & <co> \"quoted\"", ""}) {
    PxInfoStamp stamp;
    for (const TCompression c :
         {TCompression::c_Base64, TCompression::c_Base64_LZ, TCompression::c_Base64_ZLib}) {
      SCOPED_TRACE(name);
      ExpectSharedIsTheDocumentOfNow(stamp, Source(name), c);
      // Asked again: the same again (from the cache this time).
      ExpectSharedIsTheDocumentOfNow(stamp, Source(name), c);
    }
  }
}

// A changed compression of the server's own (the operator switched the default) shows at
// once, not only when the second turns.
TEST(PxInfoStamp, FollowsAChangedCompressionWithinTheSameSecond) {
  PxInfoStamp stamp;
  PxInfoSource src = Source("Plexa");
  ExpectSharedIsTheDocumentOfNow(stamp, src, TCompression::c_Base64);
  src.Compression = TCompression::c_Base64_LZ;
  ExpectSharedIsTheDocumentOfNow(stamp, src, TCompression::c_Base64);
  EXPECT_NE(
      DecodePayload(*stamp.Shared(TCompression::c_Base64, src.Compression, [&] { return src; }),
                    TCompression::c_Base64)
          .find("\"c_Base64_LZ\""),
      std::string::npos);
}

// The shared stamp: the same text for every compression, made again once the server's own
// compression changes, and never another stamp object's text.
TEST(PxInfoStamp, SharedIsTheDocumentOfEachCompressionAndFollowsTheServersCompression) {
  PxInfoStamp stamp;
  PxInfoSource src = Source("Сервер & <co>");
  for (const TCompression c :
       {TCompression::c_Base64, TCompression::c_Base64_LZ, TCompression::c_Base64_ZLib}) {
    ExpectSharedIsTheDocumentOfNow(stamp, src, c);
    ExpectSharedIsTheDocumentOfNow(stamp, src, c);
  }
  src.Compression = TCompression::c_Base64_LZ;
  ExpectSharedIsTheDocumentOfNow(stamp, src, TCompression::c_Base64);

  PxInfoStamp other;
  const PxInfoSource other_src = Source("Other");
  ExpectSharedIsTheDocumentOfNow(other, other_src, TCompression::c_Base64);
  ExpectSharedIsTheDocumentOfNow(stamp, src, TCompression::c_Base64);
}

}  // namespace
}  // namespace px
