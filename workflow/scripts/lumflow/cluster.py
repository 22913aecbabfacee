"""What a part asks of a cluster: memory and a time limit from its size.

Cost model of one conversion, measured on a simulated day (docs/guide.md,
"Converting many days"): reading and gridding a frame costs about 0.04 ms, and
in the per-frame modes calibrating it about 0.13 ms plus 0.04 ms per frame of
its calibration block. The constants below are rounded up."""

READ_MS = 0.05            # per frame read and gridded
SOLVE_MS = 0.2            # per frame calibrated (the least-squares fits)
STARTUP_S = 5.0           # job start, reading the inputs, writing the products


def part_resources(plan, part, threads=1):
    """Cluster resources of one part (see docs/guide.md, "Converting many days"):
      frames per image f = the image window (IMAVG + 1 for an even IMAVG, else
                           IMAVG; at least 1)
      cost per frame   c = READ_MS + (per-frame modes) SOLVE_MS + block x READ_MS
      estimate         t = STARTUP_S + images x f x c / 1000 seconds
      runtime            = 5 + ceil(3 t / 60) minutes (three times the estimate)
      mem_mb             = 500 + 100 per thread beyond the first
    (lumcon34 itself stays under 50 MB; the rest is the job's own Snakemake)."""
    threads = max(int(threads), 1)
    mem = 500 + 100 * (threads - 1)
    try:
        p = plan["parts"][int(part)]
    except (KeyError, IndexError, ValueError, TypeError):
        return {"mem_mb": mem, "runtime": 10, "estimate_s": None}
    block = int(plan.get("calibration_block", 0))
    cost_ms = READ_MS + (SOLVE_MS + block * READ_MS if block else 0.0)
    estimate = STARTUP_S + p["images"] * plan.get("window_frames", 1) * cost_ms / 1000.0
    runtime = 5 + int(-(-3 * estimate // 60))
    return {"mem_mb": mem, "runtime": runtime, "estimate_s": round(estimate, 3)}
