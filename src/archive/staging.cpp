#include "archive/staging.h"

namespace tova {

StagingFile stagingFile;

}  // namespace tova
