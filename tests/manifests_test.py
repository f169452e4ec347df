#!/usr/bin/env python3
"""Checks the Kubernetes manifests of dist/kubernetes without a cluster:
each parses, has the fields its kind requires, and the objects fit together
(selectors, volumes, ports, the shard each pod takes from its name)."""

import configparser
import os
import subprocess
import sys
import tempfile

import yaml

FAULTS = []


def fault(text):
    FAULTS.append(text)


def get(obj, path, where):
    """The value at a dotted path, or None after noting it missing."""
    for key in path.split("."):
        if not isinstance(obj, dict) or key not in obj:
            fault(f"{where}: {path} is missing")
            return None
        obj = obj[key]
    return obj


API_VERSIONS = {
    "ConfigMap": "v1",
    "PersistentVolumeClaim": "v1",
    "Service": "v1",
    "StatefulSet": "apps/v1",
    "PodDisruptionBudget": "policy/v1",
    "Kustomization": "kustomize.config.k8s.io/v1beta1",
}


def load(directory):
    objects = {}
    files = sorted(f for f in os.listdir(directory) if f.endswith((".yaml", ".yml")))
    for name in files:
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            try:
                docs = [d for d in yaml.safe_load_all(f) if d is not None]
            except yaml.YAMLError as e:
                fault(f"{name}: not YAML: {e}")
                continue
        for doc in docs:
            if not isinstance(doc, dict):
                fault(f"{name}: a document that is not a mapping")
                continue
            kind = doc.get("kind")
            if kind not in API_VERSIONS:
                fault(f"{name}: unknown kind {kind!r}")
                continue
            if doc.get("apiVersion") != API_VERSIONS[kind]:
                fault(f"{name}: {kind} needs apiVersion {API_VERSIONS[kind]}, not {doc.get('apiVersion')!r}")
            if kind != "Kustomization" and not get(doc, "metadata.name", name):
                continue
            objects.setdefault(kind, []).append((name, doc))
    return files, objects


def one(objects, kind):
    found = objects.get(kind, [])
    if len(found) != 1:
        fault(f"{len(found)} {kind} objects, expected one")
        return None, {}
    return found[0]


def selects(selector, labels):
    return bool(selector) and all(labels.get(k) == v for k, v in selector.items())


def run_shell(command, env, fake_bin):
    """Runs a container's sh -c line with a stand-in vidstow that prints
    its arguments."""
    full_env = dict(env, PATH=fake_bin + ":/usr/bin:/bin")
    return subprocess.run(command, env=full_env, capture_output=True, text=True, timeout=10)


def check(directory):
    files, objects = load(directory)

    _, kust = one(objects, "Kustomization")
    listed = set(kust.get("resources", []))
    for name in files:
        if name != "kustomization.yaml" and name not in listed:
            fault(f"kustomization.yaml does not list {name}")
    for name in listed:
        if name not in files:
            fault(f"kustomization.yaml lists {name}, which is missing")

    sts_file, sts = one(objects, "StatefulSet")
    if not sts:
        return
    where = f"{sts_file}: StatefulSet"
    replicas = get(sts, "spec.replicas", where)
    if not isinstance(replicas, int) or replicas < 1:
        fault(f"{where}: spec.replicas must be a whole number of at least 1")
    get(sts, "spec.serviceName", where)
    selector = get(sts, "spec.selector.matchLabels", where) or {}
    labels = get(sts, "spec.template.metadata.labels", where) or {}
    if not selects(selector, labels):
        fault(f"{where}: spec.selector does not select the template's labels")
    pod = get(sts, "spec.template.spec", where) or {}
    containers = pod.get("containers") or []
    if len(containers) != 1:
        fault(f"{where}: one container expected")
        return
    c = containers[0]
    for key in ("name", "image", "command", "livenessProbe", "volumeMounts"):
        get(c, key, where + " container")
    env = {}
    for e in c.get("env", []):
        if "value" in e:
            env[e["name"]] = e["value"]
        elif get(e, "valueFrom.fieldRef.fieldPath", where + " env " + e.get("name", "?")) != "metadata.name":
            fault(f"{where}: env {e.get('name')} comes from something else than the pod's name")
    if env.get("VIDSTOW_SHARDS") != str(replicas):
        fault(f"{where}: VIDSTOW_SHARDS={env.get('VIDSTOW_SHARDS')!r} differs from replicas {replicas}")

    # Each pod's ordinal becomes its shard.
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "vidstow")
        with open(fake, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@"\n')
        os.chmod(fake, 0o755)
        for ordinal in range(replicas if isinstance(replicas, int) else 0):
            pod_env = dict(env, POD_NAME=f"{sts['metadata']['name']}-{ordinal}")
            out = run_shell(c.get("command", []), pod_env, tmp)
            args = out.stdout.split("\n")
            want = f"{ordinal}/{replicas}"
            if out.returncode != 0 or "--shard" not in args or args[args.index("--shard") + 1] != want:
                fault(f"{where}: pod {ordinal} does not run --shard {want}: {out.stdout!r} {out.stderr!r}")

        # The liveness probe passes with a fresh metrics file, fails without.
        probe = get(c, "livenessProbe.exec.command", where) or []
        mounts = {m.get("name"): m.get("mountPath") for m in c.get("volumeMounts", [])}
        metrics_dir = mounts.get("run")
        if probe and metrics_dir:
            relocated = [p.replace(metrics_dir, tmp) for p in probe]
            if run_shell(relocated, {}, "/nonexistent").returncode == 0:
                fault(f"{where}: the liveness probe passes without a metrics file")
            with open(os.path.join(tmp, "metrics.prom"), "w", encoding="utf-8") as f:
                f.write("vidstow_cameras 1\n")
            if run_shell(relocated, {}, "/nonexistent").returncode != 0:
                fault(f"{where}: the liveness probe fails with a fresh metrics file")
            stale = os.path.getmtime(os.path.join(tmp, "metrics.prom")) - 600
            os.utime(os.path.join(tmp, "metrics.prom"), (stale, stale))
            if run_shell(relocated, {}, "/nonexistent").returncode == 0:
                fault(f"{where}: the liveness probe passes with a metrics file ten minutes old")
        else:
            fault(f"{where}: no exec liveness probe or no 'run' volume")

    volumes = {v.get("name"): v for v in pod.get("volumes", [])}
    for m in c.get("volumeMounts", []):
        if m.get("name") not in volumes:
            fault(f"{where}: mount {m.get('name')} has no volume")

    # The shared basedir: a ReadWriteMany claim.
    pvcs = {doc["metadata"]["name"]: doc for _, doc in objects.get("PersistentVolumeClaim", [])}
    claim = (volumes.get("hls") or {}).get("persistentVolumeClaim", {}).get("claimName")
    if claim not in pvcs:
        fault(f"{where}: the hls volume names no claim of these manifests ({claim!r})")
    else:
        pvc = pvcs[claim]
        if "ReadWriteMany" not in (get(pvc, "spec.accessModes", "PersistentVolumeClaim") or []):
            fault(f"PersistentVolumeClaim {claim}: not ReadWriteMany")
        get(pvc, "spec.resources.requests.storage", "PersistentVolumeClaim")

    # The configuration: basedir on the shared volume, metrics in the pod's own.
    maps = {doc["metadata"]["name"]: doc for _, doc in objects.get("ConfigMap", [])}
    map_name = (volumes.get("config") or {}).get("configMap", {}).get("name")
    if map_name not in maps:
        fault(f"{where}: the config volume names no ConfigMap of these manifests ({map_name!r})")
    else:
        text = (maps[map_name].get("data") or {}).get("hls.conf", "")
        conf = configparser.ConfigParser(interpolation=None, strict=True)
        try:
            conf.read_string(text)
        except configparser.Error as e:
            fault(f"ConfigMap {map_name}: hls.conf: {e}")
            conf = None
        if conf is not None:
            generic = conf["generic"] if conf.has_section("generic") else {}
            if not str(generic.get("basedir", "")).startswith(str(mounts.get("hls")) + "/"):
                fault(f"ConfigMap {map_name}: basedir is not on the shared volume ({mounts.get('hls')})")
            if not str(generic.get("metrics-file", "")).startswith(str(mounts.get("run")) + "/"):
                fault(f"ConfigMap {map_name}: metrics-file is not in the pod's own directory")
            if "shard" in generic:
                fault(f"ConfigMap {map_name}: a shard in the shared file; each pod takes its own")

    ports = {p.get("name"): p.get("containerPort") for p in c.get("ports", [])}
    svc_file, svc = one(objects, "Service")
    if svc:
        if not selects(get(svc, "spec.selector", "Service"), labels):
            fault(f"{svc_file}: the Service does not select the pods")
        for p in get(svc, "spec.ports", "Service") or []:
            target = p.get("targetPort")
            if not isinstance(p.get("port"), int) or (isinstance(target, str) and target not in ports):
                fault(f"{svc_file}: port {p} does not reach a container port")
        if ports.get("http") != 8080:
            fault(f"{where}: no container port http 8080")

    pdb_file, pdb = one(objects, "PodDisruptionBudget")
    if pdb:
        if not selects(get(pdb, "spec.selector.matchLabels", "PodDisruptionBudget"), labels):
            fault(f"{pdb_file}: the budget does not select the pods")
        spec = pdb.get("spec", {})
        if ("minAvailable" in spec) == ("maxUnavailable" in spec):
            fault(f"{pdb_file}: exactly one of minAvailable and maxUnavailable")


def main():
    directory = sys.argv[1]
    check(directory)
    for f in FAULTS:
        print("FAULT:", f)
    if FAULTS:
        return 1
    print("manifests in", directory, "fit together")
    return 0


if __name__ == "__main__":
    sys.exit(main())
