#!/usr/bin/env python3
"""Tells Snakemake the state of one Slurm job: prints running, success or failed.

Called with the job id that `sbatch --parsable` printed ("id" or "id;cluster").
"""
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED",
           "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING", "SIGNALING",
           "STAGE_OUT", "STOPPED"}


def state(job):
    """The job's state from the accounting database, else from the controller."""
    for command in (["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"],
                    ["scontrol", "-o", "show", "job", job]):
        try:
            out = subprocess.run(command, capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            continue
        words = out.split()
        if command[0] == "sacct":
            if words:
                return words[0]  # "CANCELLED by 123": the first word
        else:
            for word in words:
                if word.startswith("JobState="):
                    return word.split("=", 1)[1]
    return None


job = sys.argv[1].split(";")[0]
found = state(job)
# A job the database does not know yet is taken as still queued.
if found is None or found in RUNNING:
    print("running")
elif found == "COMPLETED":
    print("success")
else:
    print("failed")
