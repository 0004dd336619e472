#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/containers/pod_yaml.py MANIFEST IMAGE NAME [KEY=VALUE...]
# tests/containers/lib.sh's pod_yaml: writes on standard output a Pod made of
# the pod template of MANIFEST (a DaemonSet or Job of deploy/), named NAME,
# with each container's image set to IMAGE, for podman kube play.  KEY=VALUE
# changes it: containers=N runs N copies of the container (run-1, ...), cpu=Q
# sets requests and limits.cpu to Q.
import copy
import sys

import yaml

manifest, image, name = sys.argv[1:4]
changes = dict(arg.split("=", 1) for arg in sys.argv[4:])
template = yaml.safe_load(open(manifest))["spec"]["template"]
pod_spec = template["spec"]
for container in pod_spec["containers"]:
    container["image"] = image
    if "cpu" in changes:
        container["resources"]["requests"]["cpu"] = changes["cpu"]
        container["resources"]["limits"]["cpu"] = changes["cpu"]
if "containers" in changes:
    first = pod_spec["containers"][0]
    pod_spec["containers"] = [dict(copy.deepcopy(first), name=f"{first['name']}-{i + 1}")
                              for i in range(int(changes["containers"]))]
pod = {"apiVersion": "v1", "kind": "Pod", "metadata": dict(template["metadata"], name=name), "spec": pod_spec}
yaml.safe_dump(pod, sys.stdout)
