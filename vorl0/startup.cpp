#include "vorl0/startup.h"

#include "vorl0/memalloc.h"

constinit COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

// Builds the core singletons in their fixed order; the allocator is the one that exists so far.
static void OrderedStatics_ConstructAll(OrderedStaticCallback_t** /*list*/)
{
    Allocator_EnsureCallback();
}

void CoreOrderedRootPolicy::Resolve(COrderedStatic<void, CoreOrderedRootPolicy>&,
                                    OrderedStaticCallback_t** list)
{
    OrderedStatics_ConstructAll(list);
}
