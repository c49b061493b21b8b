"""A tokenizer stand-in for fault tests on a Ray cluster, importable by the
cluster's workers (tests/python is on their path)."""

import os


class DiesOnce:
    """Delegates to a tokenizer, but the process writing the first group of
    a share (a cluster worker, never the driver) dies (os._exit) after that
    group's first window of documents is written, its first shard still
    open: once, as the marker file records. The marker holds the group and
    the files of the output folder at that moment."""

    def __init__(self, tokenizer, marker):
        self.tokenizer = tokenizer
        self.marker = marker

    def write_shards(self, source, out_dir, **options):
        if options.get("groups") and not os.path.exists(self.marker):

            def die(*_):
                with open(self.marker, "w") as f:
                    f.write(" ".join([str(options.get("groups")), *sorted(os.listdir(out_dir))]))
                os._exit(1)

            options["progress"] = die
        return self.tokenizer.write_shards(source, out_dir, **options)
