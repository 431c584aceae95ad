"""In-process solves when memory runs out inside the solver: the address
space is limited so that the call's own copy of the values fits, but not
the solver's. Prints, per call, the exception's type and message."""

import os
import resource

os.environ.update(PEMU_KILLSWITCH="1", PEMU_THREADS="1")
import pemux

values = [1] * 3_000_000  # 24 MB of items for the solver
with open("/proc/self/status") as f:
    vm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, ((vm_kb << 10) + (30 << 20), hard))
for name, call in [("list", lambda: pemux.complete_subset_sum(values)),
                   ("bytes", lambda: pemux.complete_subset_sum_bytes(values)),
                   ("window", lambda: pemux.complete_subset_sum_bytes(values, stop=100)),
                   ("sums", lambda: pemux.subset_sums(values, 3, 9))]:
    try:
        call()
        print(name, "returned")
    except Exception as e:
        print(name, type(e).__name__, e)
