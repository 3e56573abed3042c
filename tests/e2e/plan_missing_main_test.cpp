// `vmr plan` against the real vmr-local, from a repository whose manifest names a worker file that
// is not there: vmr sends no digest for it, and the service's answer says which file and why.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/local_project.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class PlanMissingMain : public LocalProject {};

TEST_F(PlanMissingMain, NamesTheFileTheClientCouldNotRead) {
  commitFiles({{"velmora.yaml", shopManifest(R"(  api:
    kind: worker
    main: ./dist/index.js
  web:
    kind: worker
    main: dist/web.js
)")},
               {"dist/web.js", "export default { fetch() { return new Response('web'); } };\n"}});

  auto r = vmr({"plan"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  // The plan is shown; only the worker without code is an error.
  EXPECT_THAT(r.out, HasSubstr("create  worker  api "));
  EXPECT_THAT(r.out, HasSubstr("create  worker  web "));
  EXPECT_EQ(r.err,
            "error: resources.api.main: The client could not read 'dist/index.js', so no code was "
            "sent for worker 'api'.\n");

  // The deployment is refused by vmr itself, naming the same file.
  auto d = vmr({"deploy"});
  EXPECT_EQ(d.exitCode, 2) << d.out << d.err;
  EXPECT_THAT(d.err, HasSubstr("'dist/index.js'"));
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
