-- Installs the job definitions as root and prepares the console user's preference folder.
-- Arguments: daemon job text, agent job text, user name.
on run {daemon_plist, agent_plist, user_name}
	set daemon_path to "/Library/LaunchDaemons/io.corvend.remote.service.plist"
	set agent_path to "/Library/LaunchAgents/io.corvend.remote.agent.plist"
	set prefs_dir to "/Users/" & user_name & "/Library/Preferences/io.corvend.CorvendRemote"

	set write_jobs to "printf '%s' " & quoted form of daemon_plist & " > " & quoted form of daemon_path & ¬
		" && printf '%s' " & quoted form of agent_plist & " > " & quoted form of agent_path & ¬
		" && chown root:wheel " & quoted form of daemon_path & " " & quoted form of agent_path & ¬
		" && chmod 0644 " & quoted form of daemon_path & " " & quoted form of agent_path
	set prepare_prefs to "mkdir -p " & quoted form of prefs_dir & ¬
		" && chown " & quoted form of user_name & " " & quoted form of prefs_dir & ¬
		" && chmod 0700 " & quoted form of prefs_dir
	set load_daemon to "launchctl load -w " & quoted form of daemon_path

	do shell script write_jobs & " && " & prepare_prefs & " && " & load_daemon ¬
		with administrator privileges
end run
