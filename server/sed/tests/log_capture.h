// The service log during a self-encrypting-drive test.
#pragma once

#include "kavro/base/testing/test_support.h"
