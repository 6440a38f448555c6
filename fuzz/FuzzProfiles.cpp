// Profiles (binary and JSON text), context requirements (binary and JSON) and multi-party settings.
#include <sstream>

#include "FuzzSupport.h"
#include "ai/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/JsonWrapper.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 6);
  const std::string bytes = bytesOf(data, size);
  switch (which) {
  case 0: {
    HeProfile profile;
    loadInto(profile, bytes);
    break;
  }
  case 1:
    // Text goes through fromString, not load, so loadInto does not fit. Printing an accepted
    // profile again is part of the run.
    ignoringRefusals([&] {
      HeProfile profile;
      profile.fromString(bytes);
      profile.toString();
    });
    break;
  case 2: {
    // The target starts with concrete values, and loadInto compares against these after a refused
    // load.
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 4, 40, 10);
    loadInto(req, bytes);
    break;
  }
  case 3:
    // When jw.load refuses the text, fromJson is skipped, so only input that passes as JSON
    // reaches the requirement.
    ignoringRefusals([&] {
      JsonWrapper jw;
      jw.load(bytes);
      HeConfigRequirement req;
      req.fromJson(jw, "");
    });
    break;
  case 4: {
    MultiPartyConfig config;
    loadInto(config, bytes);
    break;
  }
  case 5: {
    PublicFunctions functions;
    loadInto(functions, bytes);
    break;
  }
  default: break;
  }
  return 0;
}
