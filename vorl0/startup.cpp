#include "vorl0/startup.h"

#include "vorl0/commandline.h"
#include "vorl0/fibertools.h"
#include "vorl0/logging.h"
#include "vorl0/memalloc.h"
#include "vorl0/threadtools_thread.h"

constinit COrderedStatic<void, CoreOrderedRootPolicy> CoreOrderedRoot;

// Builds the core singletons in their fixed order, as far as they exist so far: the command
// line, the allocator, the logging system, then the main thread's record.
static void OrderedStatics_ConstructAll(OrderedStaticCallback_t** list)
{
    CommandLine_Create(list);
    Fiber_GetJobPool(list);
    Allocator_EnsureCallback();
    Logging_DependOnSystem(list);
    MainThreadRecord_Construct(list);
    Fiber_GetThreadStateStatic(list);
}

void CoreOrderedRootPolicy::Resolve(COrderedStatic<void, CoreOrderedRootPolicy>&,
                                    OrderedStaticCallback_t** list)
{
    OrderedStatics_ConstructAll(list);
}
