echo Hello from run.bat& pause
