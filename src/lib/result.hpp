// The error values now live in util/result.hpp; this name stays for the shell's
// headers until they include that one.
#pragma once
#include "util/result.hpp"
