# Pictures of a day's maps (only with maps: true), included by workflow/Snakefile.
#
# The day's movie, once the maps of all its parts are made: lummaps --day-movie
# RESULTS/NAME/movie.mp4 over the run folders of the parts that made maps, one
# frame per map in time order; movie.json records it (no movie, and no error,
# when no part made maps). A job of its own (a day of some thousand maps takes
# a minute or two): its Python draws the frames, ffmpeg encodes them on two
# threads.
rule movie:
    input:
        unpack(every_part_maps),
    output:
        f"{RESULTS}/{{name}}/movie.json",
    params:
        plan=lambda wc: f"{RESULTS}/{wc.name}/plan.json",
        lummaps=LUMMAPS,
    threads: 2
    resources:
        mem_mb=2000,
        runtime=60,
    shell:
        "{FLOW} movie --plan {params.plan:q} --results {RESULTS:q} "
        "--lummaps={params.lummaps:q} --out {output:q}"
