echo Hello from run.bat
