#include "b/b.h"
#include "d/d.h"
#include "c/c.h"
#include <vector>
