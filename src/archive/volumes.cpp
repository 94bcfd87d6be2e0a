#include "archive/volumes.h"

namespace tova {

VolumeCursor volumeCursor;

}  // namespace tova
