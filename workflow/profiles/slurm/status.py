#!/usr/bin/python3
"""Job status for Snakemake's --cluster-status: prints success, failed or
running for the Slurm job id given (sbatch --parsable output). Uses scontrol,
which needs no accounting database."""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "RESV_DEL_HOLD",
           "SPECIAL_EXIT", "STOPPED"}


def main():
    jobid = sys.argv[1].split(";")[0].strip()
    try:
        proc = subprocess.run(["scontrol", "show", "job", "-o", jobid], capture_output=True,
                              text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        print("running")  # the controller may be busy: ask again later
        return
    if proc.returncode != 0:
        if "Invalid job id" in proc.stderr:
            # Gone from the controller's memory (long finished): Snakemake still
            # checks that the job's outputs exist.
            print("success")
        else:
            print("running")
        return
    state = ""
    for token in proc.stdout.split():
        if token.startswith("JobState="):
            state = token.split("=", 1)[1]
            break
    if state == "COMPLETED":
        print("success")
    elif state in RUNNING or not state:
        print("running")
    else:  # FAILED, TIMEOUT, CANCELLED, OUT_OF_MEMORY, NODE_FAIL, BOOT_FAIL, DEADLINE, PREEMPTED
        print("failed")


if __name__ == "__main__":
    main()
