# Maps of the Sun (only with maps: true), included by workflow/Snakefile: the
# maps of each part and the day's overview picture.

# Maps of the Sun of one part (only with maps: true): lummaps on the part's run
# folder (without a picture: the day has one); partPPP/maps.json records its
# status and the number of maps.
rule maps:
    input:
        status=f"{RESULTS}/{{name}}/part{{part}}/status.json",
    output:
        f"{RESULTS}/{{name}}/part{{part}}/maps.json",
    params:
        partdir=lambda wc: f"{RESULTS}/{wc.name}/part{wc.part}",
        lummaps=LUMMAPS,
        options=MAPS_OPTIONS,
    threads: THREADS
    shell:
        "{FLOW} maps --dir {params.partdir:q} --lummaps={params.lummaps:q} "
        "--threads {threads} --options={params.options:q} --out {output:q}"


# The day's overview picture (only with maps: true), once the maps of all its
# parts are made: lummaps --overview RESULTS/NAME/overview.png over the run
# folders of the parts that made maps; overview.json records it (no picture,
# and no error, when no part made maps).
rule overview:
    input:
        unpack(every_part_maps),
    output:
        f"{RESULTS}/{{name}}/overview.json",
    params:
        plan=lambda wc: f"{RESULTS}/{wc.name}/plan.json",
        lummaps=LUMMAPS,
    shell:
        "{FLOW} overview --plan {params.plan:q} --results {RESULTS:q} "
        "--lummaps={params.lummaps:q} --out {output:q}"
