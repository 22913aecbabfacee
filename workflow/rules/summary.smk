# The summary of all days, included by workflow/Snakefile:
# RESULTS/summary.tsv and RESULTS/summary.html over every record of the run.


def all_records(wildcards):
    files = [MANIFEST]
    for n in NAMES:
        files.append(f"{RESULTS}/{n}/plan.json")
        files += part_status_files(n)
        if MAPS:
            files += [f[:-len("status.json")] + "maps.json" for f in part_status_files(n)]
            files.append(f"{RESULTS}/{n}/overview.json")
        if MOVIE:
            files.append(f"{RESULTS}/{n}/movie.json")
        files.append(f"{RESULTS}/{n}/quicklook.json")
        if LUMQA:
            files.append(f"{RESULTS}/{n}/qa.json")
        if FLARES:
            files.append(f"{RESULTS}/{n}/flares.json")
    return files


rule summary:
    input:
        all_records,
    output:
        tsv=f"{RESULTS}/summary.tsv",
        html=f"{RESULTS}/summary.html",
    params:
        names=NAMES,
        maps="--maps" if MAPS else "",
        flares="--flares" if FLARES else "",
    shell:
        "{FLOW} summary --results {RESULTS:q} --names {params.names:q} "
        "--tsv {output.tsv:q} --html {output.html:q} {params.maps} {params.flares}"
