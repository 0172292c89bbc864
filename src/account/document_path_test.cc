#include "account/document_path.h"

#include <gtest/gtest.h>

namespace vigla {
namespace {

TEST(DocumentPath, EscapesEverySegment) {
  EXPECT_EQ(DocumentPath({"users", "Ab9-_~.x", "events"}).Text(), "users/Ab9-_~.x/events");
  // A printer id from the account cannot add segments, a query or a
  // fragment, nor reach another user's documents.
  EXPECT_EQ(DocumentPath({"users", "u1", "liveJobs", "../../u2/liveJobs/p"}).Text(),
            "users/u1/liveJobs/..%2F..%2Fu2%2FliveJobs%2Fp");
  EXPECT_EQ(DocumentPath({"users", "u1", "liveJobs", "p?x=1#f %"}).Text(), "users/u1/liveJobs/p%3Fx%3D1%23f%20%25");
  EXPECT_EQ(DocumentPath({"users", "u1", "liveJobs", "yazıcı"}).Text(), "users/u1/liveJobs/yaz%C4%B1c%C4%B1");
  EXPECT_TRUE(DocumentPath({"users", "u1", "liveJobs", "..x"}).Valid());
}

TEST(DocumentPath, EmptyOrDotSegmentsAreInvalid) {
  for (std::string_view bad : {"", ".", ".."}) {
    EXPECT_FALSE(DocumentPath({"users", bad, "events"}).Valid()) << bad;
  }
  EXPECT_FALSE(DocumentPath({}).Valid());
}

}  // namespace
}  // namespace vigla
