#include "reading/restore.h"

namespace tova {

DosHandle restoreOutput = noHandle;

}  // namespace tova
