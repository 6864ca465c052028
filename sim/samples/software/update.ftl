sim/samples/software/base-app.exe
sim/samples/software/tables.fd
sim/samples/serve/config.ini
