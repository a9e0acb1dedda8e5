-- Restarts the daemon job and the agent job of the given user.
-- Argument: user name.
on run {user_name}
	set daemon_path to "/Library/LaunchDaemons/io.corvend.remote.service.plist"
	set agent_path to "/Library/LaunchAgents/io.corvend.remote.agent.plist"
	set user_id to do shell script "id -u " & quoted form of user_name

	set restart_daemon to "launchctl unload " & quoted form of daemon_path & ¬
		"; launchctl load -w " & quoted form of daemon_path
	set restart_agent to "launchctl bootout gui/" & user_id & " " & quoted form of agent_path & ¬
		"; launchctl bootstrap gui/" & user_id & " " & quoted form of agent_path

	do shell script restart_daemon & "; " & restart_agent with administrator privileges
end run
