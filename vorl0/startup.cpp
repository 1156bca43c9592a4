#include "vorl0/startup.h"

#include "vorl0/commandline.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"

constinit COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

// Builds the core singletons in their fixed order: the command line first, then the allocator,
// then the logging system.
static void OrderedStatics_ConstructAll(OrderedStaticCallback_t** list)
{
    CommandLine_Create(list);
    Allocator_EnsureCallback();
    Logging_DependOnSystem(list);
}

void CoreOrderedRootPolicy::Resolve(COrderedStatic<void, CoreOrderedRootPolicy>&,
                                    OrderedStaticCallback_t** list)
{
    OrderedStatics_ConstructAll(list);
}
