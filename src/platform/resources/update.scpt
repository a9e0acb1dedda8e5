-- Replaces the installed bundle with a new copy and reinstalls the jobs.
-- Arguments: daemon job text, agent job text, user name, pid of the calling process,
-- folder holding the new bundle.
on run {daemon_plist, agent_plist, user_name, caller_pid, source_dir}
	set app_path to "/Applications/CorvendRemote.app"
	set daemon_path to "/Library/LaunchDaemons/io.corvend.remote.service.plist"
	set agent_path to "/Library/LaunchAgents/io.corvend.remote.agent.plist"
	set new_app to source_dir & "/CorvendRemote.app"
	set user_id to do shell script "id -u " & quoted form of user_name

	set stop_jobs to "launchctl unload " & quoted form of daemon_path & ¬
		"; launchctl bootout gui/" & user_id & " " & quoted form of agent_path & ¬
		"; kill " & (caller_pid as text) & " 2>/dev/null"
	set swap_bundle to "rm -rf " & quoted form of app_path & ¬
		" && ditto " & quoted form of new_app & " " & quoted form of app_path
	set write_jobs to "printf '%s' " & quoted form of daemon_plist & " > " & quoted form of daemon_path & ¬
		" && printf '%s' " & quoted form of agent_plist & " > " & quoted form of agent_path & ¬
		" && chown root:wheel " & quoted form of daemon_path & " " & quoted form of agent_path & ¬
		" && chmod 0644 " & quoted form of daemon_path & " " & quoted form of agent_path
	set start_jobs to "launchctl load -w " & quoted form of daemon_path & ¬
		" && launchctl bootstrap gui/" & user_id & " " & quoted form of agent_path

	do shell script stop_jobs & "; " & swap_bundle & " && " & write_jobs & " && " & start_jobs ¬
		with administrator privileges
end run
