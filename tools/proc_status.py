"""Fields of /proc/self/status, for the benchmarks and the soak."""


def rss_kib(field="VmRSS"):
    """A memory field in KiB (VmRSS: resident now, VmHWM: its peak), 0 if absent."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
