# The conversion of one part (lumcon34 in the part's folder), included by
# workflow/Snakefile.


def part_resources(wildcards, input, threads):
    return lumflow.part_resources(lumflow.read_json(input.plan), int(wildcards.part), threads)


# Converts one part in its own directory. The job ends well also when lumcon34
# fails: status.json records the exit status. It is written last, so a part
# stopped halfway has none and is converted again.
rule convert:
    input:
        plan=f"{RESULTS}/{{name}}/plan.json",
    output:
        status=f"{RESULTS}/{{name}}/part{{part}}/status.json",
        log=f"{RESULTS}/{{name}}/part{{part}}/lumcon34.log",
    params:
        attempt=lambda wc: lumflow.next_attempt(
            f"{RESULTS}/{wc.name}/part{wc.part}/status.json", RETRY),
        describe="--describe" if DESCRIBE else "",
        auto_flag="--auto-flag" if AUTO_FLAG else "",
        partdir=lambda wc: f"{RESULTS}/{wc.name}/part{wc.part}",
    threads: THREADS
    resources:
        mem_mb=lambda wc, input, threads: part_resources(wc, input, threads)["mem_mb"],
        runtime=lambda wc, input, threads: part_resources(wc, input, threads)["runtime"],
    shell:
        "{FLOW} convert --plan {input.plan:q} --part {wildcards.part} "
        "--dir {params.partdir:q} --lumcon34 {LUMCON34:q} {params.describe} {params.auto_flag} "
        "--threads {threads} --attempt {params.attempt}"
