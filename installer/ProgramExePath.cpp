#include "installer/ProgramExePath.h"

std::string ProgramExePath;
