# What a day shows of its conversion, included by workflow/Snakefile: the
# quick-look picture of its first plane and its quality figure.

# Quick-look picture of the first plane of the day (lumlook), when the first
# part has products.
rule look:
    input:
        unpack(first_part),
    output:
        f"{RESULTS}/{{name}}/quicklook.json",
    params:
        plan=lambda wc: f"{RESULTS}/{wc.name}/plan.json",
        lumlook=LUMLOOK,
    shell:
        "{FLOW} look --plan {params.plan:q} --results {RESULTS:q} "
        "--lumlook={params.lumlook:q} --out {output:q}"


# Quality figure of the day over every part with products (only when a lumqa
# command exists): RESULTS/NAME/quality.png.
rule qa:
    input:
        unpack(every_part),
    output:
        f"{RESULTS}/{{name}}/qa.json",
    params:
        plan=lambda wc: f"{RESULTS}/{wc.name}/plan.json",
        lumqa=LUMQA,
    shell:
        "{FLOW} qa --plan {params.plan:q} --results {RESULTS:q} "
        "--lumqa {params.lumqa:q} --out {output:q}"
