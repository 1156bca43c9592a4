// The root ordered static: the first static initialiser builds the core singletons through it,
// and every later initialiser finds them in place.
#pragma once

#include "vorl0/orderedstatic.h"

struct CoreOrderedRootPolicy
{
    static void Resolve(COrderedStatic<void, CoreOrderedRootPolicy>& self, OrderedStaticCallback_t** list);
};

extern COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;
