"""What a part asks of a cluster: memory and a time limit from its size.

Cost model of one conversion, measured on a simulated two-hour day (lumsim
--frames 7200 --iminc 12 --imavg 10 --drift: one part of 599 images, 6589 frames
read, lumcon34 --threads 1, three runs each, on a shared two-core machine):
without calibration 0.18-0.28 s, fixed calibration 0.18-0.20 s, per-frame
calibration over blocks of 10 or 30 frames 0.56-0.72 s (scripts/bench: 0.88 s).
So reading and gridding a frame costs at most about 0.04 ms with the start, and
calibrating it about 0.06-0.11 ms more (0.13 ms a frame in all at the
benchmark's best); the length of the calibration block does not matter (its
sums are kept running). The constants below are rounded up.
"""

READ_MS = 0.05            # per frame read and gridded
SOLVE_MS = 0.15           # per frame calibrated (the least-squares fits)
STARTUP_S = 5.0           # job start, reading the inputs, writing the products


def part_resources(plan, part, threads=1):
    """Cluster resources of one part (see docs/guide.md, "Converting many days"):
      frames per image f = the image window as the day's check gives it
                           (frames_per_image)
      cost per frame   c = READ_MS + SOLVE_MS in the per-frame modes, READ_MS
                           otherwise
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
    per_frame = int(plan.get("calibration_block", 0)) > 0
    cost_ms = READ_MS + (SOLVE_MS if per_frame else 0.0)
    estimate = STARTUP_S + p["images"] * plan.get("window_frames", 1) * cost_ms / 1000.0
    runtime = 5 + int(-(-3 * estimate // 60))
    return {"mem_mb": mem, "runtime": runtime, "estimate_s": round(estimate, 3)}
