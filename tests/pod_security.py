#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# tests/pod_security.py [DIR]
# Reads every pod template of the manifests under DIR (default deploy/) and
# fails on each control of the Kubernetes Pod Security Standards' "restricted"
# profile (which holds the "baseline" one) that a template breaks, naming the
# file, the object and the control.  The controls are the table CONTROLS
# below, one row each, written from the standard as Kubernetes publishes it
# (kubernetes.io, "Pod Security Standards", policy version 1.32).  It checks
# itself too: the first template that passes, changed in one way per control,
# must fail on that control and no other (but the restricted control that
# tightens a baseline one); and DIR must hold at least one template.
import copy
import pathlib
import sys

import yaml

CONTAINER_LISTS = ("containers", "initContainers", "ephemeralContainers")
BASELINE_CAPABILITIES = {
    "AUDIT_WRITE", "CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "MKNOD",
    "NET_BIND_SERVICE", "SETFCAP", "SETGID", "SETPCAP", "SETUID", "SYS_CHROOT",
}
SAFE_SYSCTLS = {
    "kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "net.ipv4.ip_unprivileged_port_start",
    "net.ipv4.tcp_syncookies", "net.ipv4.ping_group_range", "net.ipv4.ip_local_reserved_ports",
    "net.ipv4.tcp_keepalive_time", "net.ipv4.tcp_fin_timeout", "net.ipv4.tcp_keepalive_intvl",
    "net.ipv4.tcp_keepalive_probes",
}
SELINUX_TYPES = {"", "container_t", "container_init_t", "container_kvm_t", "container_engine_t"}
RESTRICTED_VOLUMES = {
    "configMap", "csi", "downwardAPI", "emptyDir", "ephemeral", "persistentVolumeClaim", "projected",
    "secret",
}


def containers(pod_spec):
    for key in CONTAINER_LISTS:
        for container in pod_spec.get(key) or []:
            yield container


def contexts(pod_spec):
    """The pod's security context and each container's, with where they are."""
    yield "securityContext", pod_spec.get("securityContext") or {}
    for container in containers(pod_spec):
        yield f"container {container.get('name')}", container.get("securityContext") or {}


def windows(pod_spec):
    return (pod_spec.get("os") or {}).get("name") == "windows"


# Each control: (profile, name, check); check(pod_spec, annotations) gives the
# places that break it.
def host_process(pod_spec, _):
    return [where for where, ctx in contexts(pod_spec) if (ctx.get("windowsOptions") or {}).get("hostProcess")]


def host_namespaces(pod_spec, _):
    return [key for key in ("hostNetwork", "hostPID", "hostIPC") if pod_spec.get(key)]


def privileged(pod_spec, _):
    return [where for where, ctx in contexts(pod_spec) if where != "securityContext" and ctx.get("privileged")]


def baseline_capabilities(pod_spec, _):
    return [f"{where} adds {cap}" for where, ctx in contexts(pod_spec) if where != "securityContext"
            for cap in (ctx.get("capabilities") or {}).get("add") or [] if cap not in BASELINE_CAPABILITIES]


def host_path(pod_spec, _):
    return [volume.get("name") for volume in pod_spec.get("volumes") or [] if "hostPath" in volume]


def host_ports(pod_spec, _):
    return [f"container {c.get('name')} port {port.get('hostPort')}" for c in containers(pod_spec)
            for port in c.get("ports") or [] if port.get("hostPort") not in (None, 0)]


def apparmor(pod_spec, annotations):
    broken = [where for where, ctx in contexts(pod_spec)
              if (ctx.get("appArmorProfile") or {}).get("type") not in (None, "RuntimeDefault", "Localhost")]
    prefix = "container.apparmor.security.beta.kubernetes.io/"
    broken += [key for key, value in annotations.items() if key.startswith(prefix)
               and value != "runtime/default" and not str(value).startswith("localhost/")]
    return broken


def selinux(pod_spec, _):
    broken = []
    for where, ctx in contexts(pod_spec):
        options = ctx.get("seLinuxOptions") or {}
        if options.get("type", "") not in SELINUX_TYPES or options.get("user") or options.get("role"):
            broken.append(where)
    return broken


def proc_mount(pod_spec, _):
    return [where for where, ctx in contexts(pod_spec) if where != "securityContext"
            and ctx.get("procMount") not in (None, "Default")]


def baseline_seccomp(pod_spec, _):
    return [where for where, ctx in contexts(pod_spec) if (ctx.get("seccompProfile") or {}).get("type") == "Unconfined"]


def sysctls(pod_spec, _):
    return [item.get("name") for item in (pod_spec.get("securityContext") or {}).get("sysctls") or []
            if item.get("name") not in SAFE_SYSCTLS]


def volume_types(pod_spec, _):
    return [f"{volume.get('name')}: {kind}" for volume in pod_spec.get("volumes") or []
            for kind in volume if kind != "name" and kind not in RESTRICTED_VOLUMES]


def privilege_escalation(pod_spec, _):
    if windows(pod_spec):
        return []
    return [f"container {c.get('name')}" for c in containers(pod_spec)
            if (c.get("securityContext") or {}).get("allowPrivilegeEscalation") is not False]


def non_root(pod_spec, _):
    pod = (pod_spec.get("securityContext") or {}).get("runAsNonRoot")
    broken = ["securityContext"] if pod is False else []
    for c in containers(pod_spec):
        own = (c.get("securityContext") or {}).get("runAsNonRoot")
        if own is False or (own is None and pod is not True):
            broken.append(f"container {c.get('name')}")
    return broken


def non_root_user(pod_spec, _):
    return [where for where, ctx in contexts(pod_spec) if ctx.get("runAsUser") == 0]


def restricted_seccomp(pod_spec, _):
    if windows(pod_spec):
        return []
    allowed = ("RuntimeDefault", "Localhost")
    pod = ((pod_spec.get("securityContext") or {}).get("seccompProfile") or {}).get("type")
    broken = ["securityContext"] if pod is not None and pod not in allowed else []
    for c in containers(pod_spec):
        own = ((c.get("securityContext") or {}).get("seccompProfile") or {}).get("type")
        if (own or pod) not in allowed:
            broken.append(f"container {c.get('name')}")
    return broken


def restricted_capabilities(pod_spec, _):
    if windows(pod_spec):
        return []
    broken = []
    for c in containers(pod_spec):
        caps = (c.get("securityContext") or {}).get("capabilities") or {}
        if "ALL" not in (caps.get("drop") or []):
            broken.append(f"container {c.get('name')} does not drop ALL")
        broken += [f"container {c.get('name')} adds {cap}" for cap in caps.get("add") or []
                   if cap != "NET_BIND_SERVICE"]
    return broken


CONTROLS = [
    ("baseline", "HostProcess", host_process),
    ("baseline", "Host Namespaces", host_namespaces),
    ("baseline", "Privileged Containers", privileged),
    ("baseline", "Capabilities", baseline_capabilities),
    ("baseline", "HostPath Volumes", host_path),
    ("baseline", "Host Ports", host_ports),
    ("baseline", "AppArmor", apparmor),
    ("baseline", "SELinux", selinux),
    ("baseline", "/proc Mount Type", proc_mount),
    ("baseline", "Seccomp", baseline_seccomp),
    ("baseline", "Sysctls", sysctls),
    ("restricted", "Volume Types", volume_types),
    ("restricted", "Privilege Escalation", privilege_escalation),
    ("restricted", "Running as Non-root", non_root),
    ("restricted", "Running as Non-root user", non_root_user),
    ("restricted", "Seccomp", restricted_seccomp),
    ("restricted", "Capabilities", restricted_capabilities),
]


def templates(document):
    """The pod templates of a manifest's object: (metadata, pod_spec) pairs."""
    kind = document.get("kind")
    if kind == "Pod":
        yield document.get("metadata") or {}, document.get("spec") or {}
        return
    workload = document.get("spec") or {}
    if kind == "CronJob":
        workload = (workload.get("jobTemplate") or {}).get("spec") or {}
    elif kind == "PodTemplate":
        workload = document
    elif kind not in ("DaemonSet", "Deployment", "ReplicaSet", "StatefulSet", "Job", "ReplicationController"):
        return
    template = workload.get("template") or {}
    yield template.get("metadata") or {}, template.get("spec") or {}


def violations(metadata, pod_spec):
    annotations = metadata.get("annotations") or {}
    return [(f"{profile} {name}", place) for profile, name, check in CONTROLS
            for place in check(pod_spec, annotations)]


# How a template that passes is made to break each control, once per row.
def _ctx(pod_spec):
    return pod_spec["containers"][0].setdefault("securityContext", {})


def _unset(pod_spec, key):
    """Takes key out of the pod's security context and every container's."""
    for _, ctx in contexts(pod_spec):
        ctx.pop(key, None)


BREAK = [
    ("baseline HostProcess", lambda s: _ctx(s).update(windowsOptions={"hostProcess": True})),
    ("baseline Host Namespaces", lambda s: s.update(hostPID=True)),
    ("baseline Privileged Containers", lambda s: _ctx(s).update(privileged=True)),
    ("baseline Capabilities", lambda s: _ctx(s)["capabilities"].update(add=["SYS_ADMIN"])),
    ("baseline HostPath Volumes", lambda s: s.update(volumes=[{"name": "v", "hostPath": {"path": "/"}}])),
    ("baseline Host Ports", lambda s: s["containers"][0].update(ports=[{"containerPort": 80, "hostPort": 80}])),
    ("baseline AppArmor", lambda s: _ctx(s).update(appArmorProfile={"type": "Unconfined"})),
    ("baseline SELinux", lambda s: _ctx(s).update(seLinuxOptions={"type": "spc_t"})),
    ("baseline /proc Mount Type", lambda s: _ctx(s).update(procMount="Unmasked")),
    ("baseline Seccomp", lambda s: _ctx(s).update(seccompProfile={"type": "Unconfined"})),
    ("baseline Sysctls", lambda s: s["securityContext"].update(sysctls=[{"name": "kernel.msgmax", "value": "1"}])),
    ("restricted Volume Types", lambda s: s.update(volumes=[{"name": "v", "nfs": {"server": "x", "path": "/"}}])),
    ("restricted Privilege Escalation", lambda s: _ctx(s).pop("allowPrivilegeEscalation")),
    ("restricted Running as Non-root", lambda s: _unset(s, "runAsNonRoot")),
    ("restricted Running as Non-root user", lambda s: _ctx(s).update(runAsUser=0)),
    ("restricted Seccomp", lambda s: _unset(s, "seccompProfile")),
    ("restricted Capabilities", lambda s: _ctx(s)["capabilities"].update(drop=["NET_RAW"])),
]
# Breaking a baseline control that the restricted profile tightens breaks
# the tighter one too.
ALSO = {
    "baseline Capabilities": {"restricted Capabilities"},
    "baseline HostPath Volumes": {"restricted Volume Types"},
    "baseline Seccomp": {"restricted Seccomp"},
}


def self_check(metadata, pod_spec):
    failures = []
    names = {f"{profile} {name}" for profile, name, _ in CONTROLS}
    if names != {name for name, _ in BREAK}:
        failures.append(f"the self-check breaks {sorted({n for n, _ in BREAK} ^ names)} differently from the table")
    for control, change in BREAK:
        broken = copy.deepcopy(pod_spec)
        change(broken)
        found = {name for name, _ in violations(metadata, broken)}
        if found != {control} | ALSO.get(control, set()):
            failures.append(f"breaking {control}: the check found {sorted(found) or 'nothing'}")
    return failures


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "deploy")
    found = []
    failures = []
    for path in sorted(root.rglob("*.y*ml")):
        for document in yaml.safe_load_all(path.read_text()):
            if not isinstance(document, dict):
                continue
            for metadata, pod_spec in templates(document):
                found.append((path, document, metadata, pod_spec))
    if not found:
        print(f"FAILED: no pod template under {root}/")
        return 1
    checked = False
    for path, document, metadata, pod_spec in found:
        name = f"{path} {document.get('kind')}/{(document.get('metadata') or {}).get('name')}"
        broken = violations(metadata, pod_spec)
        for control, place in broken:
            failures.append(f"{name}: breaks {control} ({place})")
        if not broken:
            print(f"{name}: passes the {len(CONTROLS)} controls of the restricted profile")
            if not checked:
                # The check itself, on a template that passes.
                failures += [f"self-check on {name}: {failure}" for failure in self_check(metadata, pod_spec)]
                checked = True
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
