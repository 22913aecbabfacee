# The planning checkpoint and what a day's plan lists (its parts), included
# by workflow/Snakefile: the input functions of the rules that read a day's
# parts (first_part, every_part, every_part_maps) once the plan has run.

MANIFEST = f"{RESULTS}/plans.json"


def planned(name):
    """The day's plan, once the planning checkpoint has run."""
    checkpoints.plan.get()
    return lumflow.read_json(f"{RESULTS}/{name}/plan.json")


def part_status_files(name):
    return [f"{RESULTS}/{name}/part{lumflow.part_id(p['part'])}/status.json"
            for p in planned(name)["parts"]]


def first_part(wildcards):
    """The day's plan and its first part's status (for the picture)."""
    files = part_status_files(wildcards.name)
    return {"plan": f"{RESULTS}/{wildcards.name}/plan.json", "first": files[:1]}


def every_part(wildcards):
    """The day's plan and the status of every part (for the quality figure)."""
    return {"plan": f"{RESULTS}/{wildcards.name}/plan.json",
            "parts": part_status_files(wildcards.name)}


def every_part_maps(wildcards):
    """The day's plan and the maps record of every part (for the day's overview)."""
    return {"plan": f"{RESULTS}/{wildcards.name}/plan.json",
            "maps": [f[:-len("status.json")] + "maps.json"
                     for f in part_status_files(wildcards.name)]}


# Asks lumcon34 for every day's frame range and schedule and cuts it into parts:
# RESULTS/NAME/plan.json and check.log per day, and the manifest. One job for
# all days (a checkpoint per day would make Snakemake rebuild its graph once per
# day). Always ends well: a day that cannot be converted gets a plan with its
# status and message and no parts. A day's plan.json is rewritten only when its
# plan changed (its run file, its schedule), so the other days are not redone.
checkpoint plan:
    input:
        days=config["days"],
        # Only existing run files are inputs: a missing one is a failed day, not
        # a broken workflow.
        runs=[r for r in RUN_OF.values() if os.path.isfile(r)],
    output:
        manifest=MANIFEST,
    params:
        # Goes up after a run in which some day failed: the days are planned
        # again (see retry_failed).
        attempt=lambda wc: lumflow.next_attempt(MANIFEST, RETRY),
    threads: 2
    shell:
        # (retry_failed is passed outside params: changing it redoes nothing)
        "{FLOW} plan --days {input.days:q} --results {RESULTS:q} "
        "--lumcon34 {LUMCON34:q} --retry {RETRY_FLAG} --jobs {threads} "
        "--attempt {params.attempt} --out {output.manifest:q}"
