-- Stops the daemon job and removes both job definitions.
on run
	set daemon_path to "/Library/LaunchDaemons/io.corvend.remote.service.plist"
	set agent_path to "/Library/LaunchAgents/io.corvend.remote.agent.plist"

	do shell script "launchctl unload -w " & quoted form of daemon_path & ¬
		"; rm -f " & quoted form of daemon_path & " " & quoted form of agent_path ¬
		with administrator privileges
end run
