#!/usr/bin/env python3
"""Checks what orvel-cli --json wrote against docs/orvel-cli.schema.json with python3-jsonschema.

    check_json.py SCHEMA FOLDER

Each FOLDER/*.json is one standard output (a document), each FOLDER/*.jsonl one standard
error (one JSON object a line). Prints one line per fault, naming the file, the line and the
place in the value, and exits 1 when there is any; 0 when every file holds.
"""
import json
import pathlib
import sys

import jsonschema


def main():
    schema_path, folder = sys.argv[1:3]
    schema = json.loads(pathlib.Path(schema_path).read_text())
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    document = cls(schema)
    # A line of standard error is described by a definition of the same schema.
    stderr_line = cls({"$ref": "#/$defs/stderr_line", "$defs": schema["$defs"]})

    faults = []
    checked = 0

    def check(validator, value, where):
        for error in validator.iter_errors(value):
            place = "/".join(str(p) for p in error.absolute_path) or "(top)"
            faults.append(f"{where}: at {place}: {error.message}")

    for path in sorted(pathlib.Path(folder).iterdir()):
        if path.suffix == ".json":
            try:
                value = json.loads(path.read_text())
            except ValueError as e:
                faults.append(f"{path.name}: not JSON: {e}")
                continue
            check(document, value, path.name)
            checked += 1
        elif path.suffix == ".jsonl":
            for number, line in enumerate(path.read_text().splitlines(), 1):
                try:
                    value = json.loads(line)
                except ValueError as e:
                    faults.append(f"{path.name}:{number}: not JSON: {e}")
                    continue
                check(stderr_line, value, f"{path.name}:{number}")
            checked += 1

    for fault in faults:
        print(fault)
    print(f"{checked} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
