#include "vorl0/startup.h"

#include "vorl0/commandline.h"
#include "vorl0/memalloc.h"
#include "vorl0/threadtools_thread.h"

constinit COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

// Builds the core singletons in their fixed order, as far as they exist so far.
static void OrderedStatics_ConstructAll(OrderedStaticCallback_t** list)
{
    CommandLine_Create(list);
    Allocator_EnsureCallback();
    MainThreadRecord_Construct(list);
}

void CoreOrderedRootPolicy::Resolve(COrderedStatic<void, CoreOrderedRootPolicy>&,
                                    OrderedStaticCallback_t** list)
{
    OrderedStatics_ConstructAll(list);
}
